// Reading the hub's JSON answers: a value at a path, the rows of a list answer, and the short
// texts error messages quote.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kolm::local {

using KeyPath = std::initializer_list<std::string_view>;

// Parses bytes as JSON and walks keys through nested objects; nothing when the bytes are not
// JSON, a key is missing or a step is not an object.
std::optional<Json> DigValue(std::string_view bytes, KeyPath keys);
std::optional<Json> DigJson(const Json& root, KeyPath keys);
// The array under result.data.json, else under result.data, when it has an element.
std::vector<Json> SpaceRows(std::string_view bytes);
std::vector<Json> SpaceRowsJson(const Json& root);

// The first non-empty string among the paths; empty when there is none.
std::string FirstString(const Json& root, std::initializer_list<KeyPath> paths);
// A procedure's field: result.data.json.<keys> first, then result.data.<keys>.
std::string ProcedureString(const Json& root, KeyPath keys);
// error.json.message, else error.message.
std::string HubErrorMessage(const Json& root);
// The answer trimmed and cut to its first 240 bytes, as error texts quote it.
std::string AnswerSnippet(std::string_view bytes);

// Parses once for the readers above; a discarded value when the bytes are not JSON.
Json ParseAnswer(std::string_view bytes);

}  // namespace kolm::local
