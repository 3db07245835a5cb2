"""What editors read: the stubs of the compiled module (the names it holds, with their
parameters) and the docstrings of the package."""

import ast
import inspect
import pathlib
import re

import aerial
from aerial import _aerial

STUBS = pathlib.Path(aerial.__file__).with_name("_aerial.pyi")


def stub_tree():
    return ast.parse(STUBS.read_text())


def parameters_of(compiled):
    """The parameter names of a pybind11 function, from the signature line of its docstring."""
    line = compiled.__doc__.splitlines()[0]
    inside = re.match(r"^\w+\((.*)\) ->", line).group(1)
    names = re.findall(r"(?:^|, )(\w+): ", inside)
    return [n for n in names if n != "self"]


def test_every_name_of_the_module_is_in_the_stubs_and_the_reverse():
    tree = stub_tree()
    stubbed = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            stubbed.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            stubbed.add(node.target.id)
    compiled = {n for n in dir(_aerial) if not n.startswith("__")}
    assert stubbed == compiled


def test_functions_and_members_take_the_parameters_the_stubs_give():
    for node in stub_tree().body:
        if isinstance(node, ast.FunctionDef):
            stubbed = [a.arg for a in node.args.args]
            assert parameters_of(getattr(_aerial, node.name)) == stubbed, node.name
        elif isinstance(node, ast.ClassDef) and not node.bases:
            cls = getattr(_aerial, node.name)
            members = {m.name: m for m in node.body if isinstance(m, ast.FunctionDef)}
            public = {n for n, v in vars(cls).items() if not n.startswith("_")}
            assert set(members) == public, node.name
            for name, member in members.items():
                value = inspect.getattr_static(cls, name)
                if isinstance(value, property):
                    assert any(isinstance(d, ast.Name) and d.id == "property"
                               for d in member.decorator_list), (node.name, name)
                else:
                    assert parameters_of(value) == [a.arg for a in member.args.args[1:]], name


def test_every_public_name_of_the_package_has_a_docstring():
    missing = []
    for name in aerial.__all__:
        value = getattr(aerial, name)
        if not (inspect.isclass(value) or inspect.isfunction(value)):
            continue
        if not (value.__doc__ or "").strip():
            missing.append(name)
        if inspect.isclass(value) and value.__module__ == "aerial":
            for member, attribute in vars(value).items():
                if member.startswith("_"):
                    continue
                if isinstance(attribute, (classmethod, staticmethod)):
                    attribute = attribute.__func__
                if isinstance(attribute, property) or inspect.isfunction(attribute):
                    if not (attribute.__doc__ or "").strip():
                        missing.append(f"{name}.{member}")
    assert missing == []
