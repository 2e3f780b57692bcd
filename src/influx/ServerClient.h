#pragma once

// The one client of the server. Every request the program makes (writes, /ping, /query)
// goes through a ServerClient, so that time-outs, redirects, cookies, compression, the
// user agent and TLS are set in one place; and every URL is made from the operator's base
// URL by EndpointUrl, so that a base with a path or a query reaches every endpoint alike.

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace quarvel {

// The server's base URL when the operator names none.
inline constexpr char kDefaultInfluxUrl[] = "http://127.0.0.1:8086";

// Limits that keep a silent server from blocking a conversion forever, while never
// cutting off a healthy one that is busy writing a large batch. 0 turns a limit off.
struct HttpTimeouts {
    long connectSeconds = 10;
    long stallSeconds = 60;  // no byte moved in either direction for this long
    long totalSeconds = 0;   // the whole exchange, answer included
};

// How a body travels. The server inflates gzip itself, so the lines land the same.
enum class BodyEncoding { Identity, Gzip };

// The outcome of one request. `status` is 0 when no answer arrived.
struct HttpResult {
    int curlCode = 0;         // CURLE_OK when the exchange completed
    long status = 0;          // HTTP status of the answer
    std::string body;         // the answer's body, exactly as sent
    std::string error;        // transfer error text, or the server's error message
    long newConnections = 0;  // connections opened for this request; 0 when an open one carried it
    // From the request's start to the answer's end, the making of the connection left out:
    // for a ping, the link's round trip.
    std::chrono::microseconds exchange{};
    // The final answer's X-Influxdb-Version and X-Influxdb-Error; empty when it has none. (Their
    // initializers let a result be written as {curlCode, status, body, error} without a warning.)
    std::string serverVersion = {};
    std::string serverError = {};
    bool Succeeded() const { return curlCode == 0 && status >= 200 && status < 300; }
};

// Which server takes the lines. Both take line protocol at /write; they differ in what
// they check, keep and answer to queries.
enum class ServerKind { kUnknown, kInfluxDB, kVictoriaMetrics };

// Who the program is to the server, and which certificates of an https server it trusts.
// Its secrets are never shown: the user information of a base URL is taken out
// (TakeUserInfo) before the URL is used or shown, and RedactUrl hides it where a URL must be
// shown as it was given.
struct ServerAccess {
    std::string username;  // with the password: HTTP basic authentication on every request
    std::string password;
    std::string token;                       // without a user name: "Authorization: Token <token>" on every request
    std::string caCertFile;                  // the authorities to trust instead of the system's; empty: the system's
    bool insecure = false;                   // the server's certificate is not checked at all
    ServerKind kind = ServerKind::kUnknown;  // as the operator named it; unknown: the checks tell

    bool HasLogin() const { return !username.empty() || !token.empty(); }
    // Who the login is, for messages: the user's name, or "the token".
    std::string Who() const { return username.empty() ? std::string("the token") : username; }
};

// Takes the user information out of `baseUrl` ("http://user:password@host:8086", the parts
// percent-encoded or not; the host follows the last "@" before any "?") and returns the URL
// without it. The user and password go into `access` unless it names a login already.
std::string TakeUserInfo(const std::string& baseUrl, ServerAccess& access);

// `url` with its user information, if it has any, shown as "***".
std::string RedactUrl(std::string_view url);

// Whether a transfer failed on the server's certificate, and why in plain words
// ("certificate not trusted: self-signed"); empty when it did not.
std::string CertificateProblem(const HttpResult& result);

// One name=value pair of a URL's query or of a form body; the value as it is, unencoded.
struct UrlParameter {
    std::string_view name;
    std::string_view value;
};

// The URL of `endpoint` ("write", "ping", "query") of the server at `baseUrl`: the base's
// path, its trailing slashes left out, then "/" and the endpoint; the base's query kept and
// `parameters` added to it; the base's fragment left out. A base without a scheme is taken
// as http. A base that is no URL comes back as it is, so that the request fails with the
// reason the transport gives.
std::string EndpointUrl(const std::string& baseUrl, std::string_view endpoint,
                        std::initializer_list<UrlParameter> parameters = {});

// "name=value&..." with every value percent-encoded, for a query or a form body.
std::string EncodeParameters(std::initializer_list<UrlParameter> parameters);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX, upper-case; a blank is %20.
std::string PercentEncode(std::string_view text);

// The host of `url` in lower case, an IPv6 address without its brackets; empty when the
// text is no URL with a host. A URL without a scheme is taken as http.
std::string UrlHost(std::string_view url);

// One libcurl handle and the connections it keeps open between its requests, with the
// options of its use. Not for two threads at once.
class ServerClient {
public:
    enum class Use {
        // Posts of lines. The cookie file "cookies.txt" in the current directory is read
        // before every request and written after every one that leaves the handle holding
        // cookies or that received any, and redirects are followed.
        kWrites,
        // /ping and /query. No cookies, and a redirect is the answer.
        kChecks,
    };

    explicit ServerClient(Use use);
    ~ServerClient();
    ServerClient(const ServerClient&) = delete;
    ServerClient& operator=(const ServerClient&) = delete;

    HttpResult Get(const std::string& url, const HttpTimeouts& timeouts, const ServerAccess& access = {});
    HttpResult Post(const std::string& url, const std::string& body, BodyEncoding encoding,
                    const HttpTimeouts& timeouts, const ServerAccess& access = {});

    // The writes' client of the calling thread: made on its first post, cleaned up when the
    // thread ends, so that the thread's connection to the server stays open between posts.
    static ServerClient& ThisThreadsWrites();

private:
    class Handle;
    HttpResult Exchange(const std::string& url, const std::string* body, BodyEncoding encoding,
                        const HttpTimeouts& timeouts, const ServerAccess& access);

    Use m_use;
    std::unique_ptr<Handle> m_handle;
};

// The longest answer to a post of lines that is kept; a longer one fails the post.
constexpr size_t kMaxWriteAnswer = size_t{64} << 20;

// libcurl write callback: appends the bytes to the std::string `target`.
// Returns 0 (ending the transfer) when there is no target.
size_t AppendResponse(char* data, size_t size, size_t count, void* target);

}  // namespace quarvel
