// A scene as the TOML document the scene file's reader reads: for a front end that builds the
// document in memory (the Python module's dicts and typed values) instead of writing text for the
// reader to parse again. The same rules as for a file: setting a dotted key is `--set`'s, reading
// the document is parseScene's.
#pragma once

#include <toml++/toml.h>

#include <set>
#include <string>

#include "physical/imaging/scene_file.hpp"

namespace aerial::imaging {

// The document of scene text; its nodes keep their lines for the reader's messages. Throws
// SceneError ("NAME:LINE: problem").
toml::table parseSceneDocument(const std::string& text, const std::string& name);

// Sets a dotted key ("optics.na", "mask.rect.0.t"; "mask.lines.width" sets it in every entry of
// the array of tables) to `value`, as `--set` does. Throws SceneError naming `name` and the key.
void setSceneKey(toml::table& document, const std::string& key, const toml::node& value,
                 const std::string& name);
// `--set key=TEXT`: TEXT as a TOML value, else as a string.
void setSceneKey(toml::table& document, const SceneOverride& o, const std::string& name);

// The scene of a document, checked as parseScene checks a file's; a problem with one of `setKeys`
// is named as given by --set. Throws SceneError.
SceneFile readSceneDocument(const toml::table& document, const std::string& name,
                            const std::string& baseDirectory, const std::set<std::string>& setKeys);

// A scene source over a document (with `setKeys` already set on it).
SceneSource sceneSourceOf(toml::table document, const std::string& name,
                          const std::string& baseDirectory, std::set<std::string> setKeys);

}  // namespace aerial::imaging
