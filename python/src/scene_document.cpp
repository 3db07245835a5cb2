/*
 * Turns Python values into TOML documents and back, and reads scenes from the result. One
 * recursive converter, convert, serves whole dicts and single settings, with insertValue and
 * pushValue storing what it produces; objectOf and dictOfDocument go the other way. A handle's
 * document is built anew at each request from its text or its dict, with the settings applied in
 * order. Python values must be converted before readSceneOf, because it gives up the interpreter
 * lock while it builds and reads the document.
 */
#include "scene_document.hpp"

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>

#include "physical/imaging/scene_document.hpp"

namespace py = pybind11;

namespace aerial::python {

namespace {

// The Python types a scene value may have beyond the built-in ones.
struct ValueTypes {
    // Looked up once per conversion and passed down the recursion by reference, which spares an
    // import for each value. The object holds Python references, so it has to be created and
    // destroyed with the interpreter lock held.
    py::object mapping = py::module_::import("collections.abc").attr("Mapping");
    py::object pathLike = py::module_::import("os").attr("PathLike");
    py::object fsdecode = py::module_::import("os").attr("fsdecode");
    py::module_ numpy = py::module_::import("numpy");
    py::object npBool = numpy.attr("bool_");
    py::object npInteger = numpy.attr("integer");
    py::object npFloating = numpy.attr("floating");
    py::object npComplex = numpy.attr("complexfloating");
    py::object ndarray = numpy.attr("ndarray");
};

std::string typeName(const py::handle& v) {
    return py::str(py::type::handle_of(v).attr("__name__"));
}

// Keys are not converted: {1: 2} raises TypeError and does not become the key "1".
std::string keyOf(const py::handle& key) {
    if (!py::isinstance<py::str>(key)) {
        throw py::type_error("scene keys are strings, not " + std::string(py::repr(key)));
    }
    return key.cast<std::string>();
}

std::int64_t integerOf(const py::handle& v) {
    // Gives a plain Python int for numpy's integer types as well, and returns a new reference,
    // hence the steal.
    const py::int_ i = py::reinterpret_steal<py::int_>(PyNumber_Index(v.ptr()));
    int overflow = 0;
    // The flag is nonzero when the value is out of range in either direction: 2**63 - 1 passes and
    // 2**63 raises SceneError, where a plain cast could wrap or lose digits.
    const long long n = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow != 0) {
        throw imaging::SceneError("scene: the integer " + std::string(py::str(v)) +
                                  " does not fit in 64 bits");
    }
    return n;
}

// A path as the text of its name.
std::string pathText(const py::handle& v, const ValueTypes& types) {
    return types.fsdecode(v).cast<std::string>();
}

// Declared ahead because convert calls both functions for nested values, and both call convert.
void insertValue(toml::table& table, const std::string& key, const py::handle& v,
                 const ValueTypes& types);
void pushValue(toml::array& array, const py::handle& v, const ValueTypes& types);

// Hands `put` the TOML value of `v`: booleans before integers (a bool is an int in Python),
// numbers exactly, strings and paths as strings, mappings as tables, sequences as arrays.
template <class Put>
void convert(const py::handle& v, const ValueTypes& types, const Put& put) {
    // numpy's bool is not a subclass of Python's, so it needs a test of its own.
    if (py::isinstance<py::bool_>(v) || py::isinstance(v, types.npBool)) {
        put(PyObject_IsTrue(v.ptr()) == 1);
    } else if (py::isinstance<py::int_>(v) || py::isinstance(v, types.npInteger)) {
        put(integerOf(v));
    } else if (py::isinstance<py::float_>(v) || py::isinstance(v, types.npFloating)) {
        put(PyFloat_AsDouble(v.ptr()));
    } else if (PyComplex_Check(v.ptr()) != 0 || py::isinstance(v, types.npComplex)) {
        // TOML has no complex type, so the number becomes an array of two: 1+2j is stored as [1.0,
        // 2.0].
        toml::array pair;
        pair.push_back(PyFloat_AsDouble(v.attr("real").ptr()));
        pair.push_back(PyFloat_AsDouble(v.attr("imag").ptr()));
        put(std::move(pair));
    } else if (py::isinstance<py::str>(v)) {
        put(v.cast<std::string>());
    } else if (py::isinstance(v, types.pathLike)) {
        put(pathText(v, types));
    } else if (py::isinstance(v, types.mapping)) {
        toml::table table;
        for (const py::handle item : v.attr("items")()) {
            const auto pair = item.cast<py::tuple>();
            insertValue(table, keyOf(pair[0]), pair[1], types);
        }
        put(std::move(table));
    } else if (py::isinstance<py::list>(v) || py::isinstance<py::tuple>(v) ||
               py::isinstance(v, types.ndarray)) {
        // tolist() gives nested Python lists for an array of several dimensions, which the
        // recursion then handles like any other list.
        const py::object items = py::isinstance(v, types.ndarray)
                                     ? v.attr("tolist")()
                                     : py::reinterpret_borrow<py::object>(v);
        toml::array array;
        for (const py::handle item : items) {
            pushValue(array, item, types);
        }
        put(std::move(array));
    } else {
        throw py::type_error("a scene value cannot be " + typeName(v) + ": " +
                             std::string(py::repr(v)));
    }
}

void insertValue(toml::table& table, const std::string& key, const py::handle& v,
                 const ValueTypes& types) {
    // A key already in the table is replaced, not refused.
    convert(v, types, [&](auto&& x) { table.insert_or_assign(key, std::forward<decltype(x)>(x)); });
}

void pushValue(toml::array& array, const py::handle& v, const ValueTypes& types) {
    convert(v, types, [&](auto&& x) { array.push_back(std::forward<decltype(x)>(x)); });
}

// Wraps the value in a table under the single key "v", which gives a value of any TOML type one
// common holder. SceneHandle::document reads it back under the same key. The holder is shared, so
// copying the settings to another handle does not copy the value.
TypedSetting typedSetting(const py::handle& key, const py::handle& value, const ValueTypes& types) {
    if (!py::isinstance<py::str>(key) || py::len(key) == 0) {
        throw py::type_error("a scene key is a dotted name such as 'optics.na', not " +
                             std::string(py::repr(key)));
    }
    auto holder = std::make_shared<toml::table>();
    insertValue(*holder, "v", value, types);
    return {key.cast<std::string>(), std::move(holder)};
}

// The reverse of convert, by the type of the node. It does not restore everything: a complex
// number that went in comes back as a list of two floats, and a path as a string.
py::object objectOf(const toml::node& node) {
    if (const toml::table* t = node.as_table()) {
        return dictOfDocument(*t);
    }
    if (const toml::array* a = node.as_array()) {
        py::list list;
        for (const toml::node& e : *a) {
            list.append(objectOf(e));
        }
        return list;
    }
    if (const auto* s = node.as_string()) {
        return py::str(s->get());
    }
    if (const auto* i = node.as_integer()) {
        return py::int_(i->get());
    }
    if (const auto* f = node.as_floating_point()) {
        return py::float_(f->get());
    }
    if (const auto* b = node.as_boolean()) {
        return py::bool_(b->get());
    }
    // A date or a time: no scene key takes one; its text says what it was.
    std::ostringstream text;
    node.visit([&text](const auto& n) { text << n; });
    return py::str(text.str());
}

}  // namespace

toml::table SceneHandle::document() const {
    // Both branches give a separate table, so the settings below never alter `built`, which other
    // handles may share.
    toml::table doc = text ? imaging::parseSceneDocument(*text, name) : *built;
    for (const SceneSetting& s : settings) {
        if (const auto* o = std::get_if<imaging::SceneOverride>(&s)) {
            imaging::setSceneKey(doc, *o, name);
        } else {
            const auto& typed = std::get<TypedSetting>(s);
            // Passes the typed node itself, so a number set from Python does not go through text
            // and keeps its exact value.
            imaging::setSceneKey(doc, typed.key, *typed.holder->get("v"), name);
        }
    }
    return doc;
}

// A key set more than once appears once. Both kinds of setting have a `key` member, which lets one
// visitor serve them.
std::set<std::string> SceneHandle::setKeys() const {
    std::set<std::string> keys;
    for (const SceneSetting& s : settings) {
        std::visit([&keys](const auto& x) { keys.insert(x.key); }, s);
    }
    return keys;
}

toml::table documentOfDict(const py::handle& data) {
    const ValueTypes types;
    toml::table doc;
    for (const py::handle item : data.attr("items")()) {
        const auto pair = item.cast<py::tuple>();
        insertValue(doc, keyOf(pair[0]), pair[1], types);
    }
    return doc;
}

std::vector<SceneSetting> settingsOf(const py::handle& values) {
    std::vector<SceneSetting> out;
    if (values.is_none()) {
        return out;
    }
    const ValueTypes types;
    // Tested before the general loop, because iterating over a mapping would give its keys without
    // the values.
    if (py::isinstance(values, types.mapping)) {
        for (const py::handle item : values.attr("items")()) {
            const auto pair = item.cast<py::tuple>();
            out.emplace_back(typedSetting(pair[0], pair[1], types));
        }
        return out;
    }
    for (const py::handle item : values) {
        if (py::isinstance<py::str>(item)) {
            // A string is left to the core's own parser for overrides; a pair keeps the type its
            // Python value has.
            out.emplace_back(imaging::parseOverride(item.cast<std::string>()));
        } else {
            // The conversion builds a tuple from other sequences too, so a list of two is
            // accepted. The size is checked before the elements are read.
            const auto pair = item.cast<py::tuple>();
            if (pair.size() != 2) {
                throw py::type_error("a value to set is 'key=value' or (key, value), not " +
                                     std::string(py::repr(item)));
            }
            out.emplace_back(typedSetting(pair[0], pair[1], types));
        }
    }
    return out;
}

py::dict dictOfDocument(const toml::table& document) {
    py::dict d;
    for (const auto& [key, node] : document) {
        d[py::str(std::string(key.str()))] = objectOf(node);
    }
    return d;
}

void readSceneOf(SceneHandle& h) {
    // document() and setKeys() work on strings and TOML nodes alone, so they can run without the
    // lock. The caller must hold the lock on entry. If reading throws, h.file has not been
    // assigned.
    const py::gil_scoped_release release;
    h.file = imaging::readSceneDocument(h.document(), h.name, h.baseDirectory, h.setKeys());
}

}  // namespace aerial::python
