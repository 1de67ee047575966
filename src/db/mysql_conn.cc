// MySQL and MariaDB through MariaDB Connector/C's non-blocking calls, so that the deadline bounds
// every wait; the driver's own connect, read and write time-outs apply within it.
#include <fcntl.h>
#include <mysql.h>
#include <poll.h>

#include <mutex>

#include "db/row_builder.h"
#include "db/sql.h"

namespace kolm::db {
namespace {

// Waits for what the driver asked for; returns the events that happened, or 0 when the deadline
// passed first.
int WaitMysql(MYSQL* m, int status, Deadline d) {
  short events = 0;
  if (status & MYSQL_WAIT_READ) events |= POLLIN;
  if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
  if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
  int left = RemainingMs(d);
  bool driver_timeout = false;
  if (status & MYSQL_WAIT_TIMEOUT) {
    int own = static_cast<int>(mysql_get_timeout_value_ms(m));
    if (own < left) {
      left = own;
      driver_timeout = true;
    }
  }
  pollfd p{mysql_get_socket(m), events, 0};
  int n;
  do {
    n = ::poll(&p, 1, left);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return driver_timeout ? MYSQL_WAIT_TIMEOUT : 0;
  int happened = 0;
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) happened |= MYSQL_WAIT_READ;
  if (p.revents & (POLLOUT | POLLERR)) happened |= MYSQL_WAIT_WRITE;
  if (p.revents & POLLPRI) happened |= MYSQL_WAIT_EXCEPT;
  return happened ? happened : status;
}

// Byte strings (BLOB, BINARY, VARBINARY, BIT), not text: the binary character set marks them.
bool IsBinary(const MYSQL_FIELD& f) {
  constexpr unsigned kBinaryCharset = 63;
  switch (f.type) {
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
      return f.charsetnr == kBinaryCharset;
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
      return true;
    default:
      return false;
  }
}

void AddValues(MYSQL_ROW row, const unsigned long* len, const MYSQL_FIELD* fields, unsigned n,
               RowBuilder& b) {
  for (unsigned i = 0; i < n; ++i) {
    if (!row[i])
      b.Null();
    else if (IsBinary(fields[i]))
      b.Binary(std::string_view(row[i], len[i]));
    else
      b.Text(std::string_view(row[i], len[i]));
  }
}

// Runs a non-blocking call to its end: start() gives the first status, cont(events) the next.
template <class Start, class Cont>
Status Drive(MYSQL* m, Deadline d, Start start, Cont cont) {
  int status = start();
  while (status) {
    int events = WaitMysql(m, status, d);
    if (events == 0) return Error(kTimedOut, ErrorCode::kTimedOut);
    status = cont(events);
  }
  return Status::Ok();
}

class MysqlConn : public SqlConn {
 public:
  MysqlConn(MYSQL* m, ConnParams params) : m_(m), params_(std::move(params)) {}
  ~MysqlConn() override { mysql_close(m_); }

  Status Connect(const ConnParams& s, Deadline d) {
    mysql_options(m_, MYSQL_OPT_NONBLOCK, nullptr);
    unsigned connect = static_cast<unsigned>(s.connect_timeout.count());
    unsigned read = static_cast<unsigned>(s.read_timeout.count());
    unsigned write = static_cast<unsigned>(s.write_timeout.count());
    mysql_options(m_, MYSQL_OPT_CONNECT_TIMEOUT, &connect);
    mysql_options(m_, MYSQL_OPT_READ_TIMEOUT, &read);
    mysql_options(m_, MYSQL_OPT_WRITE_TIMEOUT, &write);
    mysql_options(m_, MYSQL_SET_CHARSET_NAME, s.charset.c_str());
    unsigned tcp = MYSQL_PROTOCOL_TCP;
    mysql_options(m_, MYSQL_OPT_PROTOCOL, &tcp);
    unsigned port = static_cast<unsigned>(std::stoul(s.port));
    MYSQL* ret = nullptr;
    Status st = Drive(
        m_, d,
        [&] {
          return mysql_real_connect_start(
              &ret, m_, s.host.c_str(), s.user.c_str(), s.password.c_str(),
              s.database.empty() ? nullptr : s.database.c_str(), port, nullptr, 0);
        },
        [&](int ev) { return mysql_real_connect_cont(&ret, m_, ev); });
    if (!st.ok()) return st;
    if (!ret) return Error(mysql_error(m_));
    // The library opens its socket without close-on-exec; children close it anyway at their start.
    if (int fd = mysql_get_socket(m_); fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return Status::Ok();
  }

  Result<SqlRows> Run(const std::string& sql, Deadline d) override {
    int rc = 0;
    Status st = Drive(
        m_, d, [&] { return mysql_real_query_start(&rc, m_, sql.data(), sql.size()); },
        [&](int ev) { return mysql_real_query_cont(&rc, m_, ev); });
    if (!st.ok()) return st.error();
    if (rc != 0) return Error(mysql_error(m_));
    MYSQL_RES* res = nullptr;
    st = Drive(
        m_, d, [&] { return mysql_store_result_start(&res, m_); },
        [&](int ev) { return mysql_store_result_cont(&res, m_, ev); });
    if (!st.ok()) return st.error();
    RowBuilder out;
    if (!res) {
      if (mysql_field_count(m_) != 0) return Error(mysql_error(m_));
      return out.Take();
    }
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> owned(res, mysql_free_result);
    unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (unsigned i = 0; i < n; ++i) out.Column(fields[i].name);
    // The whole result is stored already: fetching does not wait.
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      out.Row();
      AddValues(row, mysql_fetch_lengths(res), fields, n, out);
    }
    return out.Take();
  }
  const char* VersionQuery() const override { return "SELECT VERSION()"; }

  std::function<void()> Canceller() override {
    unsigned long id = mysql_thread_id(m_);
    ConnParams s = params_;
    return [id, s] { KillQuery(s, id); };
  }

  // Without CLIENT_MULTI_STATEMENTS the server takes one statement per query. Rows are fetched
  // one by one, so a large result never sits in memory whole.
  Result<SqlRows> RunOne(const std::string& sql, size_t max_rows, bool cancel_rest,
                         Deadline d) override {
    int rc = 0;
    Status st = Drive(
        m_, d, [&] { return mysql_real_query_start(&rc, m_, sql.data(), sql.size()); },
        [&](int ev) { return mysql_real_query_cont(&rc, m_, ev); });
    if (!st.ok()) return KillAfter(st);
    if (rc != 0) return Error(mysql_error(m_));
    RowBuilder out(max_rows);
    MYSQL_RES* res = mysql_use_result(m_);
    if (!res) {
      if (mysql_field_count(m_) != 0) return Error(mysql_error(m_));
      return out.Take();
    }
    unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (unsigned i = 0; i < n; ++i) out.Column(fields[i].name);
    bool killed = false;
    for (;;) {
      MYSQL_ROW row = nullptr;
      st = Drive(
          m_, d, [&] { return mysql_fetch_row_start(&row, res); },
          [&](int ev) { return mysql_fetch_row_cont(&row, res, ev); });
      if (!st.ok()) {
        // The result is left half read: the session cannot be used again.
        return KillAfter(st);
      }
      if (!row) break;
      if (!out.Row()) {
        if (cancel_rest && !killed) {
          Kill();
          killed = true;
        }
        continue;  // read and dropped, until the end or the kill
      }
      AddValues(row, mysql_fetch_lengths(res), fields, n, out);
    }
    std::string failure = mysql_errno(m_) && !killed ? mysql_error(m_) : "";
    st = Drive(
        m_, d, [&] { return mysql_free_result_start(res); },
        [&](int ev) { return mysql_free_result_cont(res, ev); });
    if (!st.ok()) return KillAfter(st);
    if (!failure.empty()) return Error(failure);
    return out.Take();
  }

 private:
  // A second session asks the server to end this one's statement: closing ours would leave it
  // running on the server.
  static void KillQuery(ConnParams s, unsigned long id) {
    s.connect_timeout = std::chrono::seconds(5);
    auto other = OpenMysql(s, After(std::chrono::seconds(5)));
    if (other.ok()) (void)(*other)->Run("KILL QUERY " + std::to_string(id), After(std::chrono::seconds(5)));
  }
  void Kill() { KillQuery(params_, mysql_thread_id(m_)); }
  Error KillAfter(const Status& why) {
    if (why.error().code() == ErrorCode::kTimedOut) Kill();
    return why.error();
  }

  MYSQL* m_;
  ConnParams params_;
};

}  // namespace

Result<std::unique_ptr<SqlConn>> OpenMysql(const ConnParams& params, Deadline d) {
  // The library's global set-up is not thread-safe; mysql_init would do it on first use.
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* m = mysql_init(nullptr);
  if (!m) return Error("out of memory");
  auto conn = std::make_unique<MysqlConn>(m, params);
  if (Status s = conn->Connect(params, d); !s.ok()) return s.error();
  return std::unique_ptr<SqlConn>(std::move(conn));
}

}  // namespace kolm::db
