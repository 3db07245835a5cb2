// A scene as Python holds it: what it was read from (a file's text, or a dict made into the
// scene reader's document in memory) and the values set on it since, typed, applied to the parsed
// document by the reader's own rule for `--set`. No TOML text is written on the way.
#pragma once

#include <pybind11/pybind11.h>

#include <toml++/toml.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "physical/imaging/scene_file.hpp"

namespace aerial::python {

// One value set on a scene: `key=TEXT` as `aerial image --set` takes it, or a dotted key and a
// value converted from Python (held as the entry "v" of a table).
struct TypedSetting {
    std::string key;
    std::shared_ptr<const toml::table> holder;
};
using SceneSetting = std::variant<imaging::SceneOverride, TypedSetting>;

struct SceneHandle {
    std::string name;  // in the reader's messages
    std::string baseDirectory;
    // A file's text, parsed again for every scene made from it: a copied document loses the
    // lines the reader's messages name.
    std::optional<std::string> text;
    std::shared_ptr<const toml::table> built;  // else: the document of a dict
    std::vector<SceneSetting> settings;        // in the order given
    imaging::SceneFile file;                   // the scene read from all of it

    // The document with the settings applied, and the keys they set. Throws SceneError.
    toml::table document() const;
    std::set<std::string> setKeys() const;
};

// A dict as `tomllib` reads a scene file (tables as mappings, arrays of tables as lists of
// mappings, complex numbers as [re, im], numpy values and arrays, paths as strings) as the
// reader's document. Throws TypeError for a key that is not a string or a value of another type.
toml::table documentOfDict(const pybind11::handle& data);

// Values to set, from None, a mapping of dotted keys to values, or a sequence of "key=value"
// strings (the text of `--set`) and (key, value) pairs. Throws TypeError, SceneError.
std::vector<SceneSetting> settingsOf(const pybind11::handle& values);

// The document as `tomllib` would return it (tables as dicts, arrays as lists).
pybind11::dict dictOfDocument(const toml::table& document);

// Reads the scene of `h`'s origin and settings into h.file (the interpreter lock released).
void readSceneOf(SceneHandle& h);

}  // namespace aerial::python
