/*
 * Runs HTTP requests over libcurl on one background thread shared by the clients of a process.
 * HttpClient::start fills in options the request left unset, wraps it in a Transfer and queues it;
 * the thread then checks and configures it in begin, drives it through libcurl, and finish turns
 * the outcome into a Response or a classified HttpError for the done callback. send is the
 * blocking form of the same path. Callers hand work over through mutex-guarded queues, while the
 * table of active transfers belongs to the thread. Callbacks normally run on that thread, so they
 * must not wait for another request.
 */
#include "net/http.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "net/exit.hpp"
#include "net/trust.hpp"

namespace zv::net {

namespace {

constexpr const char* kTarget = "_zorvane::net::http";

// ASCII only and independent of the locale, so header names and URL schemes compare the same way
// in every environment.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The back also loses CR and LF because libcurl hands on_header each line with its terminator
  // still attached.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also matches the terminating NUL of its list, so a NUL in the name would count as
    // allowed without the second test.
    if (!ok || c == '\0') return false;
  }
  return true;
}

// A value may not end the header line early or smuggle another one.
bool valid_header_value(std::string_view value) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would stop before it. A NUL matters because the header line later goes to libcurl as a C
  // string and would be cut there.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

HttpError make_error(ErrorKind kind, std::string message) {
  HttpError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// Converts a duration to the long that libcurl's millisecond options take. Zero and negative
// counts become 0, which for CURLOPT_TIMEOUT_MS means no limit; a count too big for long is held
// at its maximum instead of wrapping to a negative number.
long clamp_ms(Duration d) {
  const auto n = d.count();
  if (n <= 0) return 0;
  if (n > std::numeric_limits<long>::max()) return std::numeric_limits<long>::max();
  return static_cast<long>(n);
}

}  // namespace

// ---------------------------------------------------------------------------
// Small public helpers

const char* method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
    case Method::Head: return "HEAD";
  }
  // Reached only for a value outside the enumerators, since each case above returns.
  return "GET";
}

const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidRequest: return "invalid request";
    case ErrorKind::Connect: return "connect";
    case ErrorKind::Tls: return "tls";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::UnknownOutcome: return "unknown outcome";
    case ErrorKind::BodyTooLarge: return "body too large";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::Internal: return "internal";
  }
  return "internal";
}

// Compares names without regard to case and returns the first match, so with duplicate headers the
// earliest wins. The view points into the given list and is valid only while that entry is
// unchanged.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Scans the table in order, so entries need no sorting, but adding one means raising the array
// size. The phrases are literals, so the returned view stays valid; a code not in the table gives
// an empty view.
std::string_view reason_phrase(long status) {
  static constexpr std::array<std::pair<long, std::string_view>, 62> kPhrases{{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
      {103, "Early Hints"},
      {425, "Too Early"},
  }};
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return {};
}

// Joins code and phrase: 404 gives "404 Not Found", while 299, which the table lacks, gives "299
// <unknown status code>".
std::string status_line(long status) {
  const auto phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// Check ok() first: asking for the side the result does not hold throws an internal SdkError, and
// here its message carries the stored error's text so that the cause is not lost.
const Response& HttpResult::response() const {
  if (!ok()) throw SdkError::internal("HTTP result holds an error, not a response: " + error().message);
  return std::get<Response>(v_);
}

Response& HttpResult::response() {
  if (!ok()) throw SdkError::internal("HTTP result holds an error, not a response: " + error().message);
  return std::get<Response>(v_);
}

const HttpError& HttpResult::error() const {
  if (ok()) throw SdkError::internal("HTTP result holds a response, not an error");
  return std::get<HttpError>(v_);
}

HttpError& HttpResult::error() {
  if (ok()) throw SdkError::internal("HTTP result holds a response, not an error");
  return std::get<HttpError>(v_);
}

// ---------------------------------------------------------------------------
// The I/O engine

namespace detail {

namespace {

// One exchange in flight; owned by the engine thread.
struct Transfer {
  // Assigned by the caller through next_transfer_id() before the start, and the key in active_,
  // which is how a cancel finds its transfer.
  HttpClient::TransferId id = 0;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  // Must stay in place until the handle is released: libcurl keeps a pointer to the body bytes
  // instead of copying them.
  Request req;
  std::function<void(HttpResult)> done;
  Response resp;
  // Placeholder until begin() sets the request's own limit; no body byte arrives before that.
  std::size_t cap = kDefaultMaxBodyBytes;
  long max_redirects = kDefaultMaxRedirects;
  // Body size including the chunk that was refused; stays 0 unless on_body stopped the transfer.
  std::size_t seen_bytes = 0;
  bool too_large = false;
  bool sent = false;  // libcurl was about to write the request on a ready connection
  bool head_since_send = false;  // a status line arrived after the last send
  bool allow_resend = true;      // see on_prereq
  bool resend_blocked = false;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  // Every status line starts a new response (interim 1xx, redirect hops):
  // keep only the headers of the last one.
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // Without this, headers of a redirect hop would be mixed with those of the final reply, and
    // find_header would return the older value first.
    t->resp.headers.clear();
    t->head_since_send = true;
    return len;
  }
  const auto body = trim(line);
  // The blank line that ends a header block trims to nothing and is skipped.
  if (body.empty()) return len;
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding: continues the previous value.
    if (!t->resp.headers.empty()) {
      auto& v = t->resp.headers.back().second;
      v.push_back(' ');
      v.append(body);
    }
    return len;
  }
  const auto colon = body.find(':');
  if (colon == std::string_view::npos) return len;
  // Splits at the first colon only, so a value may hold colons itself: "Location: a:b" is stored
  // as "Location" and "a:b".
  t->resp.headers.emplace_back(std::string(trim(body.substr(0, colon))), std::string(trim(body.substr(colon + 1))));
  return len;
}

// Collects the body up to the cap. With a cap of 1000 and 900 bytes stored, a chunk of 200 exceeds
// the 100 left: nothing is appended, seen_bytes becomes 1100, and the short return makes libcurl
// fail the transfer, which finish() then reports as BodyTooLarge.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  // The subtraction cannot wrap, because bytes are appended only after this test and the body
  // therefore never outgrows the cap. Adding the two sizes instead could overflow.
  if (len > t->cap - t->resp.body.size()) {
    t->too_large = true;
    t->seen_bytes = t->resp.body.size() + len;
    return 0;  // aborts the transfer
  }
  t->resp.body.append(data, len);
  return len;
}

// Called each time libcurl is about to write the request on a connection.
// A second call without a response in between is libcurl resending the
// request because a reused connection died under it; the server may already
// have acted on the first copy, so a non-idempotent request is stopped here
// and reported as an unknown outcome instead. (After a redirect response the
// next call is a new request, not a resend.)
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  // For a POST, the first call sets sent and clears head_since_send, so a second call with no
  // status line in between aborts. If a 307 reply came first, on_header has set head_since_send
  // and the second call passes.
  if (t->sent && !t->head_since_send && !t->allow_resend) {
    t->resend_blocked = true;
    return CURL_PREREQFUNC_ABORT;
  }
  // Set before any byte is written, so it means the request may have gone out. finish() relies on
  // this cautious reading when it decides whether the outcome is unknown.
  t->sent = true;
  t->head_since_send = false;
  return CURL_PREREQFUNC_OK;
}

// finish() asks this only for failures before the request was sent; once sent is set, a TLS
// failure counts as an unknown outcome.
bool is_tls_error(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// Codes that mean the request itself could not be used, as opposed to a network that failed; kept
// apart so that such errors are not reported as Connect.
bool is_request_error(CURLcode rc) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_UNKNOWN_OPTION:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Owns the libcurl handles and the thread that drives them. While the thread runs, other threads
// only add to the queues or set stopping_ under mu_, then call curl_multi_wakeup, which libcurl
// allows from any thread. Everything else on the multi handle, and all use of active_ and spare_,
// must stay on the engine thread.
class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Relaxed ordering is enough because ids need only be distinct; nothing else is published
  // through the counter. The first id is 1.
  HttpClient::TransferId next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }
  void submit(std::unique_ptr<Transfer> t);
  void cancel(HttpClient::TransferId id);
  bool on_engine_thread() const { return std::this_thread::get_id() == thread_.get_id(); }
  pid_t owner_pid() const { return pid_; }
  // Ends the thread (its transfers abandoned) and joins it; not from the
  // thread itself, nor in a forked child (which has no such thread).
  void halt();

 private:
  void run();
  void begin(std::unique_ptr<Transfer> t);
  void finish(Transfer* t, CURLcode rc);
  void abandon(Transfer* t, const char* why);
  void release(Transfer* t);
  CURL* take_easy();

  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  // The process that created the engine. After a fork the child compares it with its own pid to
  // notice that its copy has no thread.
  pid_t pid_;
  std::atomic<HttpClient::TransferId> next_id_{1};

  std::mutex mu_;  // guards the two queues and stopping_
  std::vector<std::unique_ptr<Transfer>> starts_;
  std::vector<HttpClient::TransferId> cancels_;
  bool stopping_ = false;

  // Engine thread only.
  std::unordered_map<HttpClient::TransferId, std::unique_ptr<Transfer>> active_;
  std::vector<CURL*> spare_;

  std::thread thread_;
};

Engine::Engine() : pid_(::getpid()) {
  static std::once_flag global_once;
  static CURLcode global_rc = CURLE_OK;
  // Runs once per process, and the result is kept: if it fails, every later Engine construction
  // throws the same error instead of trying again.
  std::call_once(global_once, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_rc != CURLE_OK) {
    throw SdkError::internal(std::string("failed to initialise libcurl: ") + curl_easy_strerror(global_rc));
  }
  multi_ = curl_multi_init();
  share_ = curl_share_init();
  if (multi_ == nullptr || share_ == nullptr) {
    if (share_ != nullptr) curl_share_cleanup(share_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    throw SdkError::internal("failed to create the HTTP client: libcurl handle allocation failed");
  }
  // Only the engine thread touches these handles, so the share needs no locks.
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
  try {
    // Started last, since run() uses the handles at once. If the thread cannot be created the
    // destructor will not run, so the catch block frees both handles itself.
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception& e) {
    curl_share_cleanup(share_);
    curl_multi_cleanup(multi_);
    throw SdkError::internal(std::string("failed to create the HTTP client: ") + e.what());
  }
}

void Engine::halt() {
  {
    std::lock_guard lk(mu_);
    // Set under mu_, so a concurrent submit() either queues its transfer before run() takes the
    // final batch or sees the flag and refuses it. No transfer can be left in the queue unseen.
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  // Called on the engine thread, this only leaves the flag for run() to act on in its next pass. A
  // repeated call finds the thread no longer joinable and does nothing more.
  if (thread_.joinable() && !on_engine_thread() && pid_ == ::getpid()) thread_.join();
}

Engine::~Engine() {
  halt();
  if (thread_.joinable()) thread_.detach();  // a forked child's copy: no thread behind it
  // The spare handles go before the share: a reset leaves them attached to it, and libcurl will
  // not clean up a share still in use.
  for (CURL* e : spare_) curl_easy_cleanup(e);
  curl_multi_cleanup(multi_);
  curl_share_cleanup(share_);
}

// Queues the transfer and wakes the thread. If the engine is stopping, done is called here on the
// caller's thread instead, before submit returns, so callers must be ready for their callback to
// run inside start().
void Engine::submit(std::unique_ptr<Transfer> t) {
  {
    std::lock_guard lk(mu_);
    if (!stopping_) {
      starts_.push_back(std::move(t));
      t = nullptr;
    }
  }
  if (t) {
    // mu_ is already released, so the callback may start or cancel requests without deadlocking on
    // it.
    auto done = std::move(t->done);
    done(make_error(ErrorKind::Cancelled, "request cancelled: the HTTP client is shutting down"));
    return;
  }
  curl_multi_wakeup(multi_);
}

// Only queues the id; the cancellation takes effect in run(). An id that has already finished is
// ignored there, so a late cancel is harmless and the caller still gets the normal result.
void Engine::cancel(HttpClient::TransferId id) {
  {
    std::lock_guard lk(mu_);
    cancels_.push_back(id);
  }
  curl_multi_wakeup(multi_);
}

CURL* Engine::take_easy() {
  if (!spare_.empty()) {
    CURL* e = spare_.back();
    spare_.pop_back();
    return e;
  }
  return curl_easy_init();
}

// Checks the request, configures an easy handle and adds it to the multi handle. Every early
// return reports through done first, and the transfer enters active_ only at the end, so a refused
// one is freed when tp goes out of scope.
void Engine::begin(std::unique_ptr<Transfer> tp) {
  Transfer* t = tp.get();
  const Request& r = t->req;

  // done is moved out before the call, so the Transfer no longer holds it; the reply is an
  // InvalidRequest error with nothing sent.
  auto refuse = [&](std::string msg) {
    auto done = std::move(t->done);
    done(make_error(ErrorKind::InvalidRequest, "invalid request: " + std::move(msg)));
  };
  if (r.url.empty()) return refuse("empty URL");
  if (r.url.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return refuse("URL contains a control character");
  }
  for (const auto& [name, value] : r.headers) {
    if (!valid_header_name(name)) return refuse("invalid header name \"" + name + "\"");
    if (!valid_header_value(value)) return refuse("header \"" + name + "\" has a line break in its value");
  }
  if (r.timeout && r.timeout->count() < 0) return refuse("negative timeout");
  if (r.connect_timeout && r.connect_timeout->count() < 0) return refuse("negative connect timeout");
  // Only the character set is checked. That keeps host names and brackets out of the CONNECT_TO
  // entry built further down, which adds its own brackets for IPv6.
  if (!r.connect_address.empty() &&
      r.connect_address.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) {
    return refuse("connect address is not an IP address");
  }

  // The CA store is found at run time (net/trust.hpp), never libcurl's
  // compiled-in path, which only exists on the distribution it was built on.
  const TrustStore trust = trust_store();
  const bool https = r.url.size() >= 8 && iequals(std::string_view(r.url).substr(0, 8), "https://");
  if (https && !trust.ok()) {
    auto done = std::move(t->done);
    done(make_error(ErrorKind::Tls, trust.error));
    return;
  }

  t->easy = take_easy();
  if (t->easy == nullptr) {
    auto done = std::move(t->done);
    done(make_error(ErrorKind::Internal, "failed to allocate a transfer handle"));
    return;
  }
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  // Keeps libcurl from using signals for timeouts, which would affect the whole multi-threaded
  // process.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // No redirect may lower https to http.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  // Empty (an http URL with no store found): no CA at all, so a redirect to
  // https fails verification instead of reaching for the compiled-in path.
  const char* none = nullptr;
  // libcurl copies string options, so the local trust store may go away when begin() returns. The
  // error buffer, the header lists and the body are not copied and therefore live in the Transfer.
  curl_easy_setopt(e, CURLOPT_CAINFO, trust.file.empty() ? none : trust.file.c_str());
  curl_easy_setopt(e, CURLOPT_CAPATH, trust.dir.empty() ? none : trust.dir.c_str());
  // An https proxy from the environment is verified against the same store.
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, trust.file.empty() ? none : trust.file.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, trust.dir.empty() ? none : trust.dir.c_str());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // This is a minimum: TLS 1.2 or anything newer is accepted.
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SHARE, share_);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf.data());
  // Lets run() get from a finished easy handle back to its Transfer.
  curl_easy_setopt(e, CURLOPT_PRIVATE, t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t);

  // Options were folded into the request by HttpClient::start.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, clamp_ms(r.timeout.value_or(Duration{0})));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(r.connect_timeout.value_or(Duration{0})));
  const bool follow = r.follow_redirects.value_or(false);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  // A negative limit would mean unlimited to libcurl; it is raised to 0, which allows no redirect
  // at all.
  if (follow) curl_easy_setopt(e, CURLOPT_MAXREDIRS, std::max(0L, t->max_redirects));
  t->cap = r.max_body_bytes.value_or(kDefaultMaxBodyBytes);
  const auto cap_off = t->cap > static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max())
                           ? std::numeric_limits<curl_off_t>::max()
                           : static_cast<curl_off_t>(t->cap);
  // Lets libcurl refuse a reply by its declared length before reading the body. on_body still has
  // to count, because a reply may declare no length, and because libcurl takes 0 as no limit while
  // on_body then refuses the first byte.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, cap_off);

  // RFC 9110 idempotent methods may be resent on a fresh connection.
  t->allow_resend = r.method != Method::Post && r.method != Method::Patch;
  bool with_body = !r.body.empty();
  switch (r.method) {
    case Method::Get:
      // Setting POSTFIELDS below turns the request into a POST; the custom verb keeps GET on the
      // request line.
      if (with_body) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
      else curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Head:
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      // A HEAD request goes out without its body even if the caller gave one, since POSTFIELDS
      // would undo NOBODY.
      with_body = false;
      break;
    case Method::Post:
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      // Set even for an empty body, so that POSTFIELDS is given and an explicit zero length is
      // sent; otherwise libcurl would try to read the body through its read callback.
      with_body = true;
      break;
    case Method::Put:
    case Method::Patch:
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_name(r.method));
      with_body = true;
      break;
    case Method::Delete:
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
      break;
  }
  if (with_body) {
    // The explicit size lets the body hold NUL bytes, where libcurl would otherwise measure it
    // with strlen.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
  }

  // Header list: the caller's in order; an empty value needs libcurl's
  // "Name;" form. Expect: 100-continue is suppressed, and so is libcurl's
  // form Content-Type when the caller set none.
  bool has_content_type = false;
  auto append = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    // On failure the old list is untouched and still held by header_list, so release() can free
    // it.
    if (next == nullptr) return false;
    t->header_list = next;
    return true;
  };
  bool list_ok = true;
  for (const auto& [name, value] : r.headers) {
    if (iequals(name, "Content-Type")) has_content_type = true;
    // Once an append has failed, the && skips the remaining ones; the failure is handled after the
    // options are set.
    list_ok = list_ok && append(value.empty() ? name + ";" : name + ": " + value);
  }
  list_ok = list_ok && append("Expect:");
  if (with_body && !has_content_type) list_ok = list_ok && append("Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  if (!r.connect_address.empty()) {
    // Any host and port of the exchange goes to the address, port unchanged.
    const bool v6 = r.connect_address.find(':') != std::string::npos;
    const std::string entry = "::" + (v6 ? "[" + r.connect_address + "]" : r.connect_address) + ":";
    t->connect_to = curl_slist_append(nullptr, entry.c_str());
    list_ok = list_ok && t->connect_to != nullptr;
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to);
    // Turns off any proxy, including one from the environment, which would otherwise be connected
    // to in place of the requested host.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }

  if (!list_ok) {
    release(t);
    auto done = std::move(t->done);
    done(make_error(ErrorKind::Internal, "failed to build the request headers"));
    return;
  }
  // From here libcurl drives the handle, so it has to be removed from the multi handle before
  // release() may reset it.
  const CURLMcode mc = curl_multi_add_handle(multi_, e);
  if (mc != CURLM_OK) {
    release(t);
    auto done = std::move(t->done);
    done(make_error(ErrorKind::Internal, std::string("failed to start the request: ") + curl_multi_strerror(mc)));
    return;
  }
  // Moving the unique_ptr leaves the Transfer at the same address, so the pointers given to
  // libcurl above remain valid.
  active_.emplace(t->id, std::move(tp));
}

// Returns the easy handle for reuse and frees the header list.
void Engine::release(Transfer* t) {
  if (t->easy != nullptr) {
    // Reset comes before the lists are freed, so the parked handle keeps no pointer to them or to
    // the Transfer. At most 16 handles are parked; the rest are closed.
    curl_easy_reset(t->easy);
    if (spare_.size() < 16) spare_.push_back(t->easy);
    else curl_easy_cleanup(t->easy);
    t->easy = nullptr;
  }
  if (t->header_list != nullptr) {
    curl_slist_free_all(t->header_list);
    t->header_list = nullptr;
  }
  if (t->connect_to != nullptr) {
    curl_slist_free_all(t->connect_to);
    t->connect_to = nullptr;
  }
}

// Turns the libcurl result into the caller's HttpResult. The order of tests matters: size limit
// first, then whether the request was sent, and only then the cause. A POST that times out after
// sending is thus UnknownOutcome with timed_out set, while one that times out while connecting is
// Timeout. Call it after the handle has left the multi handle, as it ends by releasing it.
void Engine::finish(Transfer* t, CURLcode rc) {
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  HttpResult result;
  if (rc == CURLE_OK && !t->too_large) {
    t->resp.status = status;
    if (!t->req.follow_redirects.value_or(false) && status >= 300 && status <= 399) {
      char* target = nullptr;
      if (curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
        // Copied into the response now, because the string belongs to the easy handle that
        // release() resets.
        t->resp.redirect_url = target;
      }
    }
    result = std::move(t->resp);
  } else {
    HttpError err;
    // The last status received, or 0 when no reply had started, so an error can carry a status
    // too.
    err.status = status;
    err.request_sent = t->sent;
    std::string why = t->errbuf[0] != '\0' ? std::string(t->errbuf.data()) : std::string(curl_easy_strerror(rc));
    if (t->too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      curl_off_t declared = -1;
      curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
      if (declared <= 0) {
        if (auto cl = find_header(t->resp.headers, "Content-Length")) {
          std::size_t n = 0;
          const auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
          constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max());
          // The whole value must be a number, so "12x" is ignored. Capping at kMax keeps the cast
          // from turning a huge length negative.
          if (ec == std::errc{} && p == cl->data() + cl->size()) declared = static_cast<curl_off_t>(std::min(n, kMax));
        }
      }
      err.kind = ErrorKind::BodyTooLarge;
      err.request_sent = true;
      err.body_cap = t->cap;
      // The declared length when there is one, else what had arrived.
      err.body_bytes = std::max(t->seen_bytes, declared > 0 ? static_cast<std::size_t>(declared) : std::size_t{0});
      // Keeps the reported size above the limit even when neither source gave a larger one: with a
      // cap of 1000 and no known length it becomes 1001.
      if (err.body_bytes <= t->cap) err.body_bytes = t->cap + 1;
      err.message = "response body exceeds the limit of " + std::to_string(t->cap) + " bytes";
    } else if (t->sent) {
      err.kind = ErrorKind::UnknownOutcome;
      err.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
      if (t->resend_blocked) {
        err.message = "the connection closed after the request was sent, without a reply (outcome unknown)";
      } else {
        err.message = (err.timed_out ? "timed out after the request was sent (outcome unknown): "
                                     : "request sent but the exchange failed (outcome unknown): ") +
                      why;
      }
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      err.kind = ErrorKind::Timeout;
      err.timed_out = true;
      err.message = "timed out before the request was sent: " + why;
    } else if (is_tls_error(rc)) {
      err.kind = ErrorKind::Tls;
      err.message = "TLS failure: " + why;
    } else if (is_request_error(rc)) {
      err.kind = ErrorKind::InvalidRequest;
      err.message = "invalid request: " + why;
    } else {
      err.kind = ErrorKind::Connect;
      err.message = "connection failed: " + why;
    }
    result = std::move(err);
  }
  // Done before the callback, so the handle and lists are given back even if the callback throws,
  // and the handle is free for the next transfer.
  release(t);
  auto done = std::move(t->done);
  done(std::move(result));
}

// Ends a transfer that libcurl has not finished. request_sent tells the caller whether the server
// may already have seen the request. The caller must have taken the transfer out of active_, or
// clear the table afterwards, as the shutdown loop does.
void Engine::abandon(Transfer* t, const char* why) {
  HttpError err = make_error(ErrorKind::Cancelled, why);
  err.request_sent = t->sent;
  curl_multi_remove_handle(multi_, t->easy);
  release(t);
  auto done = std::move(t->done);
  done(std::move(err));
}

// The thread's loop: take the queued work, start and cancel, let libcurl move data, report what
// finished, then sleep until something happens.
void Engine::run() {
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> starts;
    std::vector<HttpClient::TransferId> cancels;
    bool stopping = false;
    {
      // Both queues and the flag are read under one lock, so when stopping is seen, this batch
      // holds the last transfers that will ever be queued. Work is done after unlocking, which
      // lets callbacks start and cancel requests.
      std::lock_guard lk(mu_);
      starts.swap(starts_);
      cancels.swap(cancels_);
      stopping = stopping_;
    }
    for (auto& t : starts) {
      try {
        begin(std::move(t));
      } catch (const std::exception& ex) {
        ZV_LOG(log::Level::Error, kTarget, "HTTP request could not start", log::text("error", ex.what()));
      }
    }
    // Cancels follow the starts, so a request started and cancelled within one pass is already in
    // active_ and is found.
    for (auto id : cancels) {
      auto it = active_.find(id);
      if (it == active_.end()) continue;
      auto owned = std::move(it->second);
      active_.erase(it);
      abandon(owned.get(), "request cancelled");
    }
    if (stopping) {
      // Callbacks may call start or cancel while this loop runs: both touch only the queues, never
      // active_, so the iteration stays valid.
      for (auto& [id, owned] : active_) abandon(owned.get(), "request cancelled: the HTTP client is shutting down");
      active_.clear();
      return;
    }

    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // Handle and result are copied out first, because msg is no longer valid once the handle is
      // removed.
      CURL* easy = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      Transfer* t = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
      curl_multi_remove_handle(multi_, easy);
      if (t == nullptr) continue;
      auto it = active_.find(t->id);
      std::unique_ptr<Transfer> owned;
      if (it != active_.end()) {
        // Keeps the Transfer alive until finish() has returned, while the table entry is already
        // gone.
        owned = std::move(it->second);
        active_.erase(it);
      }
      try {
        finish(t, rc);
      } catch (const std::exception& ex) {
        ZV_LOG(log::Level::Error, kTarget, "HTTP completion failed", log::text("error", ex.what()));
      }
    }
    // Sleeps for at most a second, less when a socket is ready, a libcurl timer is due or a wakeup
    // comes. A wakeup sent before the poll begins makes it return at once, so work queued in
    // between does not wait.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
}

namespace {

// One engine per process while any client lives. Leaked on purpose so that
// exit-time destruction order never matters.
std::mutex& registry_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::weak_ptr<Engine>& registry() {
  static auto* weak = new std::weak_ptr<Engine>;
  return *weak;
}

// Returns the live engine or makes a new one. The registry holds only a weak reference, so the
// engine ends with its last client, and the lock keeps two threads from creating one each.
std::shared_ptr<Engine> shared_engine() {
  std::lock_guard lk(registry_mutex());
  auto engine = registry().lock();
  // A forked child inherits the object but not its thread: start afresh.
  if (engine && engine->owner_pid() == ::getpid()) return engine;
  engine = std::shared_ptr<Engine>(new Engine(), [](Engine* e) {
    // The last reference can be dropped on the engine thread itself, when a callback held the last
    // client. Deleting there would skip the join and free handles that run() is still using, so
    // the deletion moves to a helper thread.
    if (!e->on_engine_thread()) {
      delete e;
      return;
    }
    // The engine thread cannot join itself.
    try {
      run_helper([e] { delete e; });
    } catch (...) {
      // Leave it rather than deadlock.
    }
  });
  registry() = engine;
  return engine;
}

}  // namespace

}  // namespace detail

void halt_http_thread() noexcept {
  std::shared_ptr<detail::Engine> engine;
  {
    std::lock_guard lk(detail::registry_mutex());
    engine = detail::registry().lock();
  }
  // Runs outside the registry lock: halt() waits for callbacks, and one that creates an HttpClient
  // needs that lock. The engine stays registered while a client holds it, so later requests get
  // the refusal in submit().
  if (engine) engine->halt();
}

// ---------------------------------------------------------------------------

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)), engine_(detail::shared_engine()) {}

// Handed out separately from start() so that a caller can know the id, and thus be able to cancel,
// before the request is under way.
HttpClient::TransferId HttpClient::next_transfer_id() const { return engine_->next_id(); }

// Queues the request and returns without waiting. Values set on the request win over the client's
// options; a User-Agent the caller gave in any letter case is kept.
void HttpClient::start(TransferId id, Request req, std::function<void(HttpResult)> done) const {
  // In a forked child the queue would accept the request but no thread would ever take it, so the
  // error is reported at once, on the caller's thread.
  if (engine_->owner_pid() != ::getpid()) {
    done(make_error(ErrorKind::Internal, "this HTTP client was created before a fork; create a new one"));
    return;
  }
  auto t = std::make_unique<detail::Transfer>();
  t->id = id;
  t->max_redirects = options_.max_redirects;
  if (!req.timeout) req.timeout = options_.timeout;
  if (!req.connect_timeout) req.connect_timeout = options_.connect_timeout;
  if (!req.follow_redirects) req.follow_redirects = options_.follow_redirects;
  if (!req.max_body_bytes) req.max_body_bytes = options_.max_body_bytes;
  if (!options_.user_agent.empty() && !find_header(req.headers, "User-Agent")) {
    req.headers.emplace_back("User-Agent", options_.user_agent);
  }
  t->req = std::move(req);
  t->done = std::move(done);
  engine_->submit(std::move(t));
}

void HttpClient::cancel(TransferId id) const { engine_->cancel(id); }

// Blocks until done has delivered the result. Never call it from a done callback on the engine
// thread: it would wait for the very thread it is blocking.
HttpResult HttpClient::send(Request req) const {
  auto promise = std::make_shared<std::promise<HttpResult>>();
  auto result = promise->get_future();
  // The promise is shared because std::function needs a copyable callable and a promise can only
  // be moved. Should the callback be destroyed without being called, the promise breaks and get()
  // throws instead of waiting for ever.
  start(next_transfer_id(), std::move(req), [promise](HttpResult r) { promise->set_value(std::move(r)); });
  return result.get();
}

}  // namespace zv::net
