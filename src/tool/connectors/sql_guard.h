// The second guard of a read-only connector: exactly one statement per call, found by a lexer
// that knows each dialect's strings, quoted names and comments, so a ";" inside them does not
// count and a stacked statement ("COMMIT; DROP …") is refused before anything runs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kolm::connectors {

enum class Dialect { kPostgres, kMysql, kMssql, kSqlite };

// The single statement without a final ";" and surrounding white space, or the refusal.
Result<std::string> SingleStatement(std::string_view sql, Dialect dialect);

// The statement's first keyword in upper case ("SELECT", "WITH", …), comments skipped.
std::string FirstKeyword(std::string_view statement);

// Statements that change the session or its transaction; a read-only connector refuses them,
// since its read-only transaction is what guards it.
bool ControlsTheSession(std::string_view statement);

// What a read-only session or transaction of the dialect lets through although it writes or
// outlasts the call: files written on the database server, locks held past the rollback,
// signals to other sessions, server-wide actions. The construct as the refusal names it
// ("INTO OUTFILE", "pg_advisory_lock", "SHUTDOWN"), or empty. Names are looked for in the whole
// text, strings included, so that no quoting or comment hides them.
std::string BeyondReadOnly(std::string_view statement, Dialect dialect);

// The refusal of a read-only connector for the statement, or empty when it may run.
std::string ReadOnlyRefusal(std::string_view statement, Dialect dialect);

// SQL Server runs a batch and needs no ";" between statements, so a read-only batch is also
// searched for transaction, session and dynamic-code words anywhere outside strings, quoted
// names and comments. The first such word in upper case, or empty.
std::string ControlWordAnywhere(std::string_view statement, Dialect dialect);

}  // namespace kolm::connectors
