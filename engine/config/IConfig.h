#pragma once

// The base of every record of the stored configuration document: a plain value
// built from its API message or from its JSON object, written back with
// get_json_object(). A record has one constructor from JSON and one from its
// message: code that builds records from JSON includes the message's generated
// header too, so that the JSON library can tell the two apart.

#include <nlohmann/json.hpp>

class IConfig {
 public:
  virtual ~IConfig() = default;
  virtual bool isValid() const { return true; }
  virtual nlohmann::json get_json_object() const = 0;

 protected:
  IConfig() = default;
  IConfig(const IConfig&) = default;
  IConfig(IConfig&&) = default;
  IConfig& operator=(const IConfig&) = default;
  IConfig& operator=(IConfig&&) = default;
};
