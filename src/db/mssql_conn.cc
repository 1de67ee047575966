// SQL Server through FreeTDS's db-lib. Its time-outs are process-wide settings, so each call sets
// them from its own deadline first; errors arrive through process-wide handlers on the calling
// thread and are collected per thread.
#include <sybdb.h>

#include <mutex>

#include "base/text.h"
#include "db/row_builder.h"
#include "db/sql.h"

namespace kolm::db {
namespace {

thread_local std::string tds_error;
// Whether the collected text is the time-out alone: only then is the error a time-out.
thread_local bool tds_timed_out = false;

void Note(const char* text, bool timed_out = false) {
  if (!text || !*text) return;
  tds_timed_out = tds_error.empty() && timed_out;
  if (!tds_error.empty()) tds_error += "; ";
  tds_error += Trim(text);
}

int OnError(DBPROCESS*, int, int dberr, int, char* dberrstr, char* oserrstr) {
  if (dberr == SYBETIME)
    Note(kTimedOut, true);
  else
    Note(dberrstr);
  if (oserrstr && std::string_view(oserrstr) != "Success") Note(oserrstr);
  return INT_CANCEL;
}

int OnMessage(DBPROCESS*, DBINT, int, int severity, char* text, char*, char*, int) {
  if (severity > 10) Note(text);
  return 0;
}

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    dbinit();
    dberrhandle(OnError);
    dbmsghandle(OnMessage);
  });
}

Error TakeError(const char* fallback) {
  Error e = tds_error.empty() ? Error(fallback)
                              : Error(tds_error, tds_timed_out ? ErrorCode::kTimedOut : ErrorCode::kInternal);
  tds_error.clear();
  tds_timed_out = false;
  return e;
}

bool IsText(int type) {
  return type == SYBCHAR || type == SYBVARCHAR || type == SYBTEXT;
}

class MssqlConn : public SqlConn {
 public:
  explicit MssqlConn(DBPROCESS* p) : p_(p) {}
  ~MssqlConn() override { dbclose(p_); }

  Result<SqlRows> Run(const std::string& sql, Deadline d) override {
    tds_error.clear();
    dbsettime(RemainingSeconds(d));
    if (dbcmd(p_, sql.c_str()) == FAIL || dbsqlexec(p_) == FAIL)
      return TakeError("die Anweisung schlug fehl");
    RowBuilder out;
    RETCODE rc;
    bool first = true;
    while ((rc = dbresults(p_)) == SUCCEED) {
      int n = dbnumcols(p_);
      if (n == 0) continue;
      if (!first) {  // later result sets: only the first one is returned
        while (dbnextrow(p_) != NO_MORE_ROWS) {
        }
        continue;
      }
      first = false;
      for (int i = 1; i <= n; ++i) out.Column(dbcolname(p_, i));
      STATUS row;
      while ((row = dbnextrow(p_)) != NO_MORE_ROWS) {
        if (row == FAIL) return TakeError("die Anweisung schlug fehl");
        out.Row();
        AddValues(n, out);
      }
    }
    if (rc == FAIL) return TakeError("die Anweisung schlug fehl");
    return out.Take();
  }
  const char* VersionQuery() const override { return "SELECT @@VERSION"; }

  // db-lib sends a batch and has no single-statement form; the caller's guard is what holds a
  // batch to one statement. Rows past the limit are cancelled with dbcancel.
  Result<SqlRows> RunOne(const std::string& sql, size_t max_rows, bool, Deadline d) override {
    tds_error.clear();
    dbsettime(RemainingSeconds(d));
    if (dbcmd(p_, sql.c_str()) == FAIL || dbsqlexec(p_) == FAIL) {
      dbcancel(p_);
      return TakeError("die Anweisung schlug fehl");
    }
    RowBuilder out(max_rows);
    RETCODE rc;
    bool first = true;
    while ((rc = dbresults(p_)) == SUCCEED) {
      int n = dbnumcols(p_);
      if (n == 0) continue;
      if (!first) break;
      first = false;
      for (int i = 1; i <= n; ++i) out.Column(dbcolname(p_, i));
      STATUS row;
      while ((row = dbnextrow(p_)) != NO_MORE_ROWS) {
        if (row == FAIL) {
          dbcancel(p_);
          return TakeError("die Anweisung schlug fehl");
        }
        if (!out.Row()) break;
        AddValues(n, out);
      }
      if (out.more()) break;
    }
    if (rc == FAIL) {
      dbcancel(p_);
      return TakeError("die Anweisung schlug fehl");
    }
    dbcancel(p_);  // ends what is left of the results
    return out.Take();
  }

 private:
  // Values that are not text are converted to text by db-lib, at most 512 bytes of it.
  void AddValues(int n, RowBuilder& b) {
    for (int i = 1; i <= n; ++i) {
      BYTE* data = dbdata(p_, i);
      DBINT len = dbdatlen(p_, i);
      int type = dbcoltype(p_, i);
      if (!data) {
        b.Null();
      } else if (IsText(type)) {
        b.Text(std::string_view(reinterpret_cast<char*>(data), len));
      } else {
        char buf[512];
        DBINT got =
            dbconvert(p_, type, data, len, SYBCHAR, reinterpret_cast<BYTE*>(buf), sizeof buf);
        b.Text(got < 0 ? std::string_view() : std::string_view(buf, got));
      }
    }
  }

  DBPROCESS* p_;
};

}  // namespace

Result<std::unique_ptr<SqlConn>> OpenMssql(const ConnParams& params, Deadline d) {
  InitOnce();
  tds_error.clear();
  LOGINREC* login = dblogin();
  if (!login) return TakeError("out of memory");
  std::unique_ptr<LOGINREC, decltype(&dbloginfree)> owned(login, dbloginfree);
  DBSETLUSER(login, params.user.c_str());
  DBSETLPWD(login, params.password.c_str());
  DBSETLAPP(login, "kolm");
  DBSETLCHARSET(login, "UTF-8");
  if (!params.database.empty()) DBSETLDBNAME(login, params.database.c_str());
  // A fixed protocol version: "auto" would try a second version after a failed first login.
  DBSETLVERSION(login, DBVERSION_74);
  bool encrypt = params.encrypt == "true" || params.encrypt == "strict";
  DBSETLENCRYPT(login, encrypt ? TRUE : FALSE);
  dbsetlogintime(RemainingSeconds(d));
  // FreeTDS reads "host:port" as a server address when no configured server has that name.
  std::string server = params.host + ":" + params.port;
  DBPROCESS* p = dbopen(login, server.c_str());
  if (!p) return TakeError("keine Verbindung zum Server");
  return std::unique_ptr<SqlConn>(new MssqlConn(p));
}

}  // namespace kolm::db
