#!/usr/bin/python3
"""List the longest functions of the tree, to keep each one a readable step.

C++ bodies are found by a brace scan (comments and literals blanked first):
a brace opened outside any function whose statement holds a parenthesis is a
function body; namespace, class, struct and enum braces are containers.
Python functions come from the syntax tree. Lines are counted from the line
that opens the body to the line that closes it.

    scripts/function_sizes.py [--top N] [--over LINES] [PATH ...]
"""
import argparse
import ast
import os
import re
import sys

CPP_ENDINGS = (".cpp", ".hpp", ".h", ".cc")
CONTAINER = re.compile(r"^\s*(template\s*<.*>\s*)?(namespace|class|struct|union|enum|extern)\b")


def blank_comments_and_literals(text):
    """Replace comments, strings and character literals by spaces, keeping lines."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            k = text.find("(", i)
            delim = ")" + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(" " * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


def cpp_functions(path):
    text = blank_comments_and_literals(open(path, encoding="utf-8", errors="replace").read())
    # Preprocessor lines carry no braces that matter here.
    text = "\n".join("" if l.lstrip().startswith("#") else l for l in text.split("\n"))
    found = []
    stack = []  # entries: ("container"|"function"|"inner", start line, name)
    statement = []
    line = 1
    for c in text:
        if c == "\n":
            line += 1
            statement.append(" ")
        elif c == "{":
            head = "".join(statement).strip()
            in_function = any(kind != "container" for kind, _, _ in stack)
            if in_function:
                stack.append(("inner", line, ""))
            elif CONTAINER.match(head) or "(" not in head:
                stack.append(("container", line, ""))
            else:
                name = re.findall(r"([~\w:]+(?:operator\W+)?)\s*\(", head)
                stack.append(("function", line, name[0] if name else head[:40]))
            statement = []
        elif c == "}":
            if stack:
                kind, start, name = stack.pop()
                if kind == "function":
                    found.append((line - start + 1, path, start, name))
            statement = []
        elif c == ";":
            statement = []
        else:
            statement.append(c)
    return found


def python_functions(path):
    try:
        tree = ast.parse(open(path, encoding="utf-8").read())
    except SyntaxError:
        return []
    return [(node.end_lineno - node.lineno + 1, path, node.lineno, node.name)
            for node in ast.walk(tree)
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("paths", nargs="*", default=["src", "tools", "python"])
    parser.add_argument("--top", type=int, default=25)
    parser.add_argument("--over", type=int, default=0, help="list every function longer than this")
    args = parser.parse_args()
    found = []
    for root in args.paths:
        for folder, _, files in os.walk(root):
            for name in sorted(files):
                path = os.path.join(folder, name)
                if name.endswith(CPP_ENDINGS):
                    found += cpp_functions(path)
                elif name.endswith(".py"):
                    found += python_functions(path)
    found.sort(key=lambda f: (-f[0], f[1], f[2]))
    shown = [f for f in found if f[0] > args.over] if args.over else found[:args.top]
    for lines, path, start, name in shown:
        print(f"{lines:5d}  {path}:{start}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
