/*
 * Serves two tools over one shared Redis connection: one sends a single command, the other pages
 * through the keys. A call's input becomes a list of words, which Command checks by name and
 * passes to Send; Scan builds its own SCAN words and goes to Send directly. Send waits for its
 * turn, dials if there is no usable connection, and drops the connection after a cancel or
 * transport failure, so conn_ is only touched while a turn is held. Replies come back as JSON kept
 * within a byte budget, with a truncated flag when something was left out.
 */
#include "tool/connectors/redis_connector.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/text.h"
#include "db/sql.h"
#include "tool/connectors/sql_connector.h"

namespace kolm::connectors {

namespace {

// An allow list: a name that is absent counts as writing, so a new Redis command stays refused in
// read-only mode until it is added here. Names must be upper case, because callers fold before the
// lookup. SORT and GEORADIUS can store their result in a key, which is why only their _RO forms
// appear.
const std::set<std::string>& ReadCommands() {
  static const std::set<std::string> s = {
      "GET", "MGET", "STRLEN", "GETRANGE", "SUBSTR", "EXISTS", "TYPE", "TTL", "PTTL", "EXPIRETIME",
      "PEXPIRETIME", "KEYS", "SCAN", "RANDOMKEY", "DBSIZE", "PING", "ECHO", "TIME", "LASTSAVE", "INFO",
      "HGET", "HMGET", "HGETALL", "HKEYS", "HVALS", "HLEN", "HEXISTS", "HSTRLEN", "HSCAN", "HRANDFIELD",
      "LRANGE", "LLEN", "LINDEX", "LPOS", "SMEMBERS", "SISMEMBER", "SMISMEMBER", "SCARD", "SSCAN",
      "SRANDMEMBER", "SINTER", "SINTERCARD", "SUNION", "SDIFF", "ZRANGE", "ZRANGEBYSCORE", "ZRANGEBYLEX",
      "ZREVRANGE", "ZREVRANGEBYSCORE", "ZREVRANGEBYLEX", "ZSCORE", "ZMSCORE", "ZCARD", "ZCOUNT",
      "ZLEXCOUNT", "ZRANK", "ZREVRANK", "ZSCAN", "ZRANDMEMBER", "ZINTER", "ZUNION", "ZDIFF", "ZINTERCARD",
      "XRANGE", "XREVRANGE", "XLEN", "BITCOUNT", "BITPOS", "GETBIT", "PFCOUNT", "GEOPOS", "GEODIST",
      "GEOHASH", "GEORADIUS_RO", "GEORADIUSBYMEMBER_RO", "GEOSEARCH", "SORT_RO", "LCS", "COMMAND"};
  return s;
}

// Commands with subcommands, and the subcommands that only read.
bool ReadSubcommand(const std::string& name, const std::string& sub) {
  // Both arguments must already be upper case. OBJECT, MEMORY and XINFO are not in ReadCommands,
  // so a subcommand that is not named here makes the whole command count as writing.
  if (name == "OBJECT") return sub == "ENCODING" || sub == "FREQ" || sub == "IDLETIME" || sub == "REFCOUNT" || sub == "HELP";
  if (name == "MEMORY") return sub == "USAGE" || sub == "STATS" || sub == "HELP";
  if (name == "XINFO") return sub == "STREAM" || sub == "GROUPS" || sub == "CONSUMERS" || sub == "HELP";
  return false;
}

bool IsUtf8(const std::string& s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = DecodeUtf8(s, i, &cp);
    // Zero means no valid character starts at i. Without this return, i would not advance and the
    // loop would not end.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

bool IsRedisReadCommand(const std::vector<std::string>& command) {
  if (command.empty()) return false;
  std::string name = ToUpperAscii(command[0]);
  // "object encoding k" passes here after folding. A bare "OBJECT" falls through to the set, which
  // does not hold it, and is refused.
  if (command.size() > 1 && ReadSubcommand(name, ToUpperAscii(command[1]))) return true;
  return ReadCommands().count(name) > 0;
}

// Matched on the name alone, in any letter case. The connection outlives the call, so a SELECT or
// MULTI let through would change what later calls on it see, and a SUBSCRIBE would break the
// pattern of one reply per command that Send relies on.
bool ChangesTheRedisConnection(const std::string& command) {
  static const std::set<std::string> s = {
      "AUTH", "HELLO", "SELECT", "QUIT", "RESET", "SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "UNSUBSCRIBE",
      "PUNSUBSCRIBE", "SUNSUBSCRIBE", "MONITOR", "SYNC", "PSYNC", "REPLCONF", "MULTI", "EXEC", "DISCARD",
      "WATCH", "UNWATCH", "CLIENT", "SHUTDOWN", "DEBUG"};
  return s.count(ToUpperAscii(command)) > 0;
}

// Quotes only count at the start of a word: SET k "a b" gives three words, while a"b c" gives a"b
// and c". A closing quote ends the word even without a space after it, so "a"b gives a and b.
Result<std::vector<std::string>> SplitRedisCommand(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size()) break;
    std::string word;
    if (line[i] == '"' || line[i] == '\'') {
      char q = line[i++];
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '\\' && q == '"' && i < line.size()) {
          char e = line[i++];
          word += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        } else if (c == q) {
          closed = true;
          break;
        } else {
          word += c;
        }
      }
      if (!closed) return Error("ein Anführungszeichen im Befehl endet nicht");
    } else {
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) word += line[i++];
    }
    // A quoted empty word is kept, so SET k "" has three words and can store an empty value.
    out.push_back(std::move(word));
  }
  if (out.empty()) return Error("der Befehl ist leer");
  return out;
}

// Works recursively: each array element gets what is left of its parent's budget. An error nested
// inside an array becomes plain text here, while an error as the whole reply is caught by the
// callers before they convert.
Json RedisReplyJson(const db::RedisReply& r, size_t max_bytes, bool* truncated) {
  using T = db::RedisReply::Type;
  switch (r.type) {
    case T::kString:
    case T::kStatus:
    case T::kError: {
      // Bytes that are no UTF-8 text come as binary text, as the SQL connectors give them.
      std::string text = r.type == T::kString && !IsUtf8(r.str) ? db::BinaryText(r.str) : r.str;
      if (text.size() > max_bytes) {
        *truncated = true;
        return CutValue(text, max_bytes);
      }
      return text;
    }
    case T::kInteger:
      return r.integer;
    case T::kNil:
      return nullptr;
    case T::kArray: {
      Json out = Json::array();
      // The two brackets. With max_bytes 20 and elements of four letters, each costs 7 (quotes and
      // comma included): used goes 2, 9, 16, and the third would reach 23, so two are kept.
      size_t used = 2;
      for (const auto& e : r.elements) {
        bool cut = false;
        // The min keeps the unsigned subtraction from wrapping once used exceeds the budget.
        Json j = RedisReplyJson(e, max_bytes - std::min(max_bytes, used), &cut);
        size_t size = DumpCompact(j).size() + 1;
        // An element that had to be cut is left out whole, and the array ends there, so the
        // elements that are returned are complete and in order.
        if (cut || used + size > max_bytes) {
          *truncated = true;
          break;
        }
        used += size;
        out.push_back(std::move(j));
      }
      return out;
    }
  }
  return nullptr;
}

RedisConnector::RedisConnector(db::RedisParams params, bool allow_write,
                               std::chrono::milliseconds call_limit)
    : params_(std::move(params)), allow_write_(allow_write), limit_(call_limit) {}

Error RedisConnector::TimedOut() const {
  // Whole seconds, rounded down: a limit of 1500 ms is reported as 1 s.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit_).count();
  return Error("Zeitüberschreitung: der Befehl lief länger als " + std::to_string(secs) + " s und wurde abgebrochen");
}

Status RedisConnector::Open(db::Deadline d) {
  Turns::Turn turn(turns_, d);
  if (!turn.held()) return Error("Zeitüberschreitung: die Verbindung war mit einem anderen Aufruf beschäftigt");
  auto c = db::RedisConn::Open(params_, d);
  if (!c.ok()) return c.error().Wrap("keine Verbindung zur Datenbank");
  conn_ = std::move(c).value();
  return Status::Ok();
}

// One command, one reply, under one turn. A Redis error reply is a success at this level: the
// connection stays in use and the caller has to look for kError.
Result<db::RedisReply> RedisConnector::Send(const std::vector<std::string>& command, db::Deadline d,
                                            const mcp::CallContext& ctx) {
  Turns::Turn turn(turns_, d);
  if (!turn.held()) return Error("Zeitüberschreitung: die Verbindung war mit einem anderen Aufruf beschäftigt");
  // The connection is opened lazily as well, so a call works after an earlier one dropped it.
  // Dialling uses up the same deadline as the command.
  if (!conn_ || conn_->broken()) {
    conn_.reset();
    auto c = db::RedisConn::Open(params_, d);
    if (!c.ok()) return c.error().Wrap("keine Verbindung zur Datenbank");
    conn_ = std::move(c).value();
  }
  // A cancelled call shuts the connection under its command (a blocking one waits otherwise);
  // the next call dials again.
  std::shared_ptr<void> hook;
  if (ctx.cancel) hook = ctx.cancel->OnSet(conn_->Canceller());
  // Asked after the hook is in place: a cancel that came earlier is caught here before the command
  // goes out, and one that comes later acts through the hook.
  if (ctx.Cancelled()) {
    conn_.reset();
    return Error("der Aufruf wurde abgebrochen");
  }
  auto r = conn_->Reply(command, d);
  hook.reset();
  // Even a reply that did arrive is dropped if the call was cancelled by now, because the
  // canceller may already have shut the connection that the next call would use.
  if (ctx.Cancelled()) {
    conn_.reset();
    return Error("der Aufruf wurde abgebrochen");
  }
  if (!r.ok()) {
    // After a transport failure the connection is unusable; the next call dials again.
    conn_.reset();
    // A transport error that surfaces after the deadline is reported as a timeout too, whatever
    // its code.
    if (r.error().code() == ErrorCode::kTimedOut || db::Clock::now() >= d) return TimedOut();
    return r.error();
  }
  return r;
}

Result<Json> RedisConnector::Command(const std::vector<std::string>& command, const mcp::CallContext& ctx) {
  // Must come first, since the checks below read command[0]. A quoted empty word or a blank
  // command with an args list also ends here.
  if (command.empty() || command[0].empty()) return Error("der Befehl ist leer");
  // Tested before the write permission, so allowing writes does not open these commands.
  if (ChangesTheRedisConnection(command[0]))
    return Error("der Befehl " + ToUpperAscii(command[0]) + " ist hier nicht erlaubt");
  if (!allow_write_ && !IsRedisReadCommand(command))
    return Error("im Nur-Lese-Modus sind nur lesende Befehle erlaubt (" + ToUpperAscii(command[0]) + ")");
  auto r = Send(command, db::Earlier(ctx.deadline, db::After(limit_)), ctx);
  if (!r.ok()) return r.error();
  if (r->type == db::RedisReply::Type::kError) return Error("Redis: " + r->str);
  bool truncated = false;
  // The 64 bytes are room for the object around the reply and its truncated flag.
  Json reply = RedisReplyJson(*r, kMaxAnswerBytes - 64, &truncated);
  return Json{{"reply", std::move(reply)}, {"truncated", truncated}};
}

Result<Json> RedisConnector::Scan(const std::string& pattern, const std::string& cursor, const std::string& type,
                                  size_t limit, const mcp::CallContext& ctx) {
  // One deadline for all pages together. Each page takes its own turn in Send, so other calls can
  // run between two pages.
  db::Deadline d = db::Earlier(ctx.deadline, db::After(limit_));
  limit = std::clamp<size_t>(limit, 1, kMaxRows);
  std::string next = cursor.empty() ? "0" : cursor;
  Json keys = Json::array();
  size_t used = 64;
  bool truncated = false;
  // SCAN pages until the cursor comes back to 0 or enough keys are found.
  for (int pages = 0;; ++pages) {
    // COUNT is only a hint to Redis: a page may hold more or fewer keys, or none at all while the
    // cursor is still not 0. Hence the loop goes by the cursor and not by an empty page.
    std::vector<std::string> cmd = {"SCAN", next, "MATCH", pattern.empty() ? "*" : pattern, "COUNT", "200"};
    if (!type.empty()) {
      cmd.push_back("TYPE");
      cmd.push_back(type);
    }
    auto r = Send(cmd, d, ctx);
    if (!r.ok()) return r.error();
    if (r->type == db::RedisReply::Type::kError) return Error("Redis: " + r->str);
    // The reply must be a pair of the next cursor and the list of keys; the lines below index both
    // without a further check.
    if (r->type != db::RedisReply::Type::kArray || r->elements.size() != 2)
      return Error("Redis: unerwartete Antwort auf SCAN");
    next = r->elements[0].str;
    for (const auto& k : r->elements[1].elements) {
      size_t size = DumpCompact(Json(k.str)).size() + 1;
      if (keys.size() >= limit || used + size > kMaxAnswerBytes) {
        truncated = true;
        break;
      }
      used += size;
      keys.push_back(k.str);
    }
    if (truncated || next == "0" || keys.size() >= limit) break;
  }
  // Covers a page that ends exactly at the limit: no key was cut off, but a cursor other than 0
  // says the scan is not over.
  if (keys.size() >= limit && next != "0") truncated = true;
  return Json{{"keys", std::move(keys)}, {"cursor", next}, {"truncated", truncated}};
}

// The handlers capture self, not this, so a tool that is still held keeps the connector alive.
// self must therefore own this very object.
std::vector<mcp::Tool> RedisConnector::Tools(std::shared_ptr<RedisConnector> self) const {
  const std::string mode = allow_write_ ? "" : " Nur lesende Befehle (GET, HGETALL, LRANGE, SCAN …) sind erlaubt.";
  auto text = AnswerText;
  std::vector<mcp::Tool> tools;
  tools.push_back(
      {"redis_command",
       "Sendet einen Redis-Befehl, z. B. \"HGETALL user:1\" oder als args-Liste." + mode +
           " Antwort: reply (Text, Zahl, null oder Liste) und truncated.",
       Json::parse(R"J({"type":"object","properties":{"command":{"type":"string","description":"der Befehl, mit Argumenten durch Leerzeichen getrennt (Anführungszeichen gruppieren)"},"args":{"type":"array","items":{"type":"string"},"description":"die Argumente nach dem Befehl, wörtlich"}},"required":["command"]})J"),
       [self, text](const Json& args, const mcp::CallContext& ctx) -> Result<std::string> {
         auto c = args.find("command");
         if (c == args.end() || !c->is_string()) return Error("das Argument command fehlt");
         std::vector<std::string> cmd;
         auto a = args.find("args");
         // With args, command is one word and each argument is passed on literally, so spaces and
         // quotes in it need no quoting: GET with ["a b"] asks for the key a b. Without args, or
         // with null, the line is split into words.
         if (a != args.end() && !a->is_null()) {
           if (!a->is_array()) return Error("das Argument args ist keine Liste");
           cmd.push_back(Trim(c->get<std::string>()));
           for (const auto& v : *a) {
             if (!v.is_string()) return Error("die Argumente in args müssen Texte sein");
             cmd.push_back(v.get<std::string>());
           }
         } else {
           auto words = SplitRedisCommand(c->get<std::string>());
           if (!words.ok()) return words.error();
           cmd = std::move(words).value();
         }
         return text(self->Command(cmd, ctx));
       },
       {"Redis-Befehl senden", !allow_write_, allow_write_}});
  tools.push_back(
      {"redis_scan",
       "Listet Schlüssel mit SCAN, nach Muster (MATCH) und Typ; höchstens limit (bis 1000) Schlüssel je Aufruf, "
       "cursor setzt eine frühere Liste fort.",
       Json::parse(R"J({"type":"object","properties":{"pattern":{"type":"string","description":"Muster, z. B. user:*"},"type":{"type":"string","description":"string, hash, list, set, zset oder stream"},"cursor":{"type":"string"},"limit":{"type":"integer","minimum":1,"maximum":1000}}})J"),
       [self, text](const Json& args, const mcp::CallContext& ctx) -> Result<std::string> {
         // A missing value or one that is not a string becomes "", which Scan reads as its
         // default: all keys, a start at cursor 0, or no type filter.
         auto str = [&](const char* n) {
           auto it = args.find(n);
           return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
         };
         size_t limit = kMaxRows;
         if (auto l = args.find("limit"); l != args.end() && l->is_number())  // checked: 1 to 1000
           limit = static_cast<size_t>(std::max<long long>(1, static_cast<long long>(l->get<double>())));
         return text(self->Scan(str("pattern"), str("cursor"), str("type"), limit, ctx));
       },
       {"Schlüssel auflisten"}});
  return tools;
}

}  // namespace kolm::connectors
