/*
 * Looks up values in hub answers of uncertain shape. ParseAnswer turns malformed bytes into a
 * discarded value instead of throwing, and Walk turns that, a missing key or a non-object on the
 * way into a null pointer. The lookups built on it return nullopt, an empty list or an empty
 * string, so their callers need not check the parse first.
 */
#include "local/hub/hub_json.h"

#include "base/text.h"

namespace kolm::local {
namespace {

// The value under the keys, followed from root through nested objects; null when any step fails.
template <class It>
const Json* Walk(const Json* cur, It begin, It end) {
  // An empty key path yields the starting value itself.
  for (It k = begin; cur && k != end; ++k) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(*k);
    cur = it == cur->end() ? nullptr : &*it;
  }
  return cur;
}

const Json* Walk(const Json* root, KeyPath keys) {
  if (!root || root->is_discarded()) return nullptr;
  return Walk(root, keys.begin(), keys.end());
}

bool IsNonEmptyString(const Json* v) {
  return v && v->is_string() && !v->get_ref<const std::string&>().empty();
}

}  // namespace

Json ParseAnswer(std::string_view bytes) {
  return Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
}

std::optional<Json> DigJson(const Json& root, KeyPath keys) {
  const Json* v = Walk(&root, keys);
  if (!v) return std::nullopt;
  // A key that holds JSON null gives a Json null here, not nullopt.
  return *v;
}

std::optional<Json> DigValue(std::string_view bytes, KeyPath keys) {
  return DigJson(ParseAnswer(bytes), keys);
}

std::vector<Json> SpaceRowsJson(const Json& root) {
  for (KeyPath path : {KeyPath{"result", "data", "json"}, KeyPath{"result", "data"}}) {
    // Only the array is copied, never the whole answer.
    const Json* rows = Walk(&root, path);
    // For {"result":{"data":[{"id":"a"}]}} the first path fails, as data is an array, and the
    // second finds one row. An empty array also moves on to the next path.
    if (rows && rows->is_array() && !rows->empty()) return rows->get<std::vector<Json>>();
  }
  return {};
}

std::vector<Json> SpaceRows(std::string_view bytes) {
  Json root = ParseAnswer(bytes);
  for (KeyPath path : {KeyPath{"result", "data", "json"}, KeyPath{"result", "data"}}) {
    // The answer is ours alone: its rows are moved out, not copied.
    auto* rows = const_cast<Json*>(Walk(&root, path));
    if (rows && rows->is_array() && !rows->empty())
      return std::move(rows->get_ref<Json::array_t&>());
  }
  return {};
}

std::string FirstString(const Json& root, std::initializer_list<KeyPath> paths) {
  for (KeyPath p : paths) {
    const Json* v = Walk(&root, p);
    if (IsNonEmptyString(v)) return v->get<std::string>();
  }
  return "";
}

std::string ProcedureString(const Json& root, KeyPath keys) {
  if (root.is_discarded()) return "";
  const Json* data = Walk(&root, {"result", "data"});
  if (!data) return "";
  const Json* json = Walk(data, {"json"});
  // The value under "json" wins, but an empty string there falls back to data:
  // {"json":{"id":""},"id":"b"} gives "b" for id.
  for (const Json* base : {json, data}) {
    const Json* v = base ? Walk(base, keys.begin(), keys.end()) : nullptr;
    if (IsNonEmptyString(v)) return v->get<std::string>();
  }
  return "";
}

std::string HubErrorMessage(const Json& root) {
  return FirstString(root, {{"error", "json", "message"}, {"error", "message"}});
}

std::string AnswerSnippet(std::string_view bytes) {
  // The limit counts bytes, not characters, after trimming.
  return std::string(TrimView(bytes).substr(0, 240));
}

}  // namespace kolm::local
