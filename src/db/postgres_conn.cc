// PostgreSQL through libpq's asynchronous calls, so that every wait ends at the deadline.
#include <libpq-fe.h>
#include <poll.h>

#include <functional>

#include "base/text.h"
#include "db/row_builder.h"
#include "db/sql.h"

namespace kolm::db {
namespace {

// Every value is taken as the server sends it: bytea comes as hex text already.
void AddValues(const PGresult* r, int row, int cols, RowBuilder& b) {
  for (int i = 0; i < cols; ++i) {
    if (PQgetisnull(r, row, i))
      b.Null();
    else
      b.Text(std::string_view(PQgetvalue(r, row, i), PQgetlength(r, row, i)));
  }
}

std::string PgError(const PGconn* c) {
  return Trim(PQerrorMessage(c));
}

class PgConn : public SqlConn {
 public:
  explicit PgConn(PGconn* c) : c_(c) {}
  ~PgConn() override { PQfinish(c_); }

  Status Connect(Deadline d) {
    if (PQstatus(c_) == CONNECTION_BAD) return Error(PgError(c_));
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    for (;;) {
      if (st == PGRES_POLLING_OK) return Status::Ok();
      if (st == PGRES_POLLING_FAILED) return Error(PgError(c_));
      if (Status w = WaitFd(PQsocket(c_), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, d);
          !w.ok())
        return w;
      st = PQconnectPoll(c_);
    }
  }

  Result<SqlRows> Run(const std::string& sql, Deadline d) override {
    if (!PQsendQuery(c_, sql.c_str())) return Error(PgError(c_));
    if (Status s = Send(d); !s.ok()) return s.error();
    RowBuilder out;
    auto failure = Results(d, [&](const PGresult* r) {
      out = RowBuilder();  // of several statements, the last one's rows
      int cols = PQnfields(r), rows = PQntuples(r);
      for (int i = 0; i < cols; ++i) out.Column(PQfname(r, i));
      for (int row = 0; row < rows; ++row) {
        out.Row();
        AddValues(r, row, cols, out);
      }
    });
    if (!failure.ok()) return failure.error();
    if (!failure->empty()) return Error(*failure);
    return out.Take();
  }
  const char* VersionQuery() const override { return "SELECT version()"; }

  std::function<void()> Canceller() override {
    // The cancel object is the connection's key, apart from the connection; libpq allows
    // PQcancel from any thread.
    std::shared_ptr<PGcancel> cancel(PQgetCancel(c_), [](PGcancel* p) { if (p) PQfreeCancel(p); });
    if (!cancel) return nullptr;
    return [cancel] {
      char buf[256];
      PQcancel(cancel.get(), buf, sizeof buf);
    };
  }

  // The extended protocol takes one statement only; single-row mode keeps memory bounded.
  Result<SqlRows> RunOne(const std::string& sql, size_t max_rows, bool cancel_rest,
                         Deadline d) override {
    if (!PQsendQueryParams(c_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0))
      return Error(PgError(c_));
    PQsetSingleRowMode(c_);
    if (Status s = Send(d); !s.ok()) return s.error();
    RowBuilder out(max_rows);
    bool cancelled = false;
    auto failure = Results(d, [&](const PGresult* r) {
      int cols = PQnfields(r);
      if (!out.has_columns())
        for (int i = 0; i < cols; ++i) out.Column(PQfname(r, i));
      for (int row = 0; row < PQntuples(r); ++row) {
        if (!out.Row()) {
          if (cancel_rest && !cancelled) {
            Cancel();
            cancelled = true;
          }
          break;
        }
        AddValues(r, row, cols, out);
      }
    });
    if (!failure.ok()) return failure.error();
    // The cancel we asked for ends the statement with an error that is no failure of it.
    if (!failure->empty() && !cancelled) return Error(*failure);
    return out.Take();
  }

 private:
  // Sends what libpq holds of the statement.
  Status Send(Deadline d) {
    for (;;) {
      int f = PQflush(c_);
      if (f < 0) return Error(PgError(c_));
      if (f == 0) return Status::Ok();
      if (Status w = WaitFd(PQsocket(c_), POLLOUT | POLLIN, d); !w.ok()) return Abandon(w);
      if (!PQconsumeInput(c_)) return Error(PgError(c_));
    }
  }

  // Reads the statement's results to their end and hands on each one with rows (a row each in
  // single-row mode); the text of the first failed result, empty when none failed.
  Result<std::string> Results(Deadline d, const std::function<void(const PGresult*)>& rows) {
    std::string failure;
    for (;;) {
      while (PQisBusy(c_)) {
        if (Status w = WaitFd(PQsocket(c_), POLLIN, d); !w.ok()) return Abandon(w);
        if (!PQconsumeInput(c_)) return Error(PgError(c_));
      }
      PGresult* r = PQgetResult(c_);
      if (!r) return failure;
      std::unique_ptr<PGresult, decltype(&PQclear)> res(r, PQclear);
      ExecStatusType s = PQresultStatus(r);
      if (s == PGRES_SINGLE_TUPLE || s == PGRES_TUPLES_OK)
        rows(r);
      else if (s != PGRES_COMMAND_OK && s != PGRES_EMPTY_QUERY && failure.empty())
        failure = Trim(PQresultErrorMessage(r));
    }
  }

  void Cancel() {
    if (PGcancel* cancel = PQgetCancel(c_)) {
      char buf[256];
      PQcancel(cancel, buf, sizeof buf);
      PQfreeCancel(cancel);
    }
  }

  // A statement past its deadline is cancelled on the server; the session is not reused.
  Error Abandon(const Status& why) {
    Cancel();
    return why.error();
  }

  PGconn* c_;
};

}  // namespace

Status CheckPostgres(const ConnParams& params) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(params.uri.c_str(), &err);
  if (!opts) {
    std::string msg = err ? Trim(err) : "invalid connection URI";
    PQfreemem(err);
    return Error(msg);
  }
  Status result;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (std::string_view(o->keyword) == "port" && o->val) {
      for (const char* p = o->val; *p; ++p)
        if ((*p < '0' || *p > '9') && *p != ',') result = Error("invalid port");
    }
  }
  PQconninfoFree(opts);
  return result;
}

Result<std::unique_ptr<SqlConn>> OpenPostgres(const ConnParams& params, Deadline d) {
  PGconn* c = PQconnectStart(params.uri.c_str());
  if (!c) return Error("out of memory");
  auto conn = std::make_unique<PgConn>(c);
  if (Status s = conn->Connect(d); !s.ok()) return s.error();
  return std::unique_ptr<SqlConn>(std::move(conn));
}

}  // namespace kolm::db
