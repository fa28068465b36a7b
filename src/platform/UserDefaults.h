// Per-user settings: one JSON object file in the user's configuration folder,
// keys as the settings name them. Every call reads the file again; writes
// replace it atomically under a lock on its folder, so processes of one user
// never lose each other's keys. A file that is not a JSON object is left
// alone and nothing is written over it.
#pragma once

#include <optional>
#include <string>

#include "base/Json.h"

namespace kavro::platform {

class UserDefaults {
  public:
    explicit UserDefaults(std::string filePath);
    // The defaults of the user running this process (Paths::userDefaultsFile of the home).
    static UserDefaults standard();

    std::optional<Json> value(const std::string& key) const;
    // None when the key is missing or not a string.
    std::optional<std::string> string(const std::string& key) const;

    // False when the value could not be stored.
    bool setValue(const std::string& key, const Json& value);
    bool setString(const std::string& key, const std::string& value) { return setValue(key, Json(value)); }
    bool remove(const std::string& key);

    const std::string& path() const { return path_; }

  private:
    std::optional<Json> readObject() const;
    bool update(const std::string& key, const std::optional<Json>& value);

    std::string path_;
};

}  // namespace kavro::platform
