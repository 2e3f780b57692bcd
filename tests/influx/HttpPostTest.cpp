#include "influx/HttpPost.h"
#include "influx/Preflight.h"
#include "influx/RyInfluxDB.h"

#include "FakeHttpServer.h"
#include "FreePort.h"
#include "InfluxServer.h"
#include "PrivateInflux.h"
#include "Samples.h"
#include "ScratchDir.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

using namespace quarvel;

using testing::HasSubstr;
using testing::StartsWith;
using testsupport::FakeHttpServer;
using testsupport::FakeReply;

namespace {

// Every post reads and writes "cookies.txt" in the current directory, so each test
// process works in a folder of its own.
class ScratchDirectory : public testing::Environment {
public:
    void SetUp() override {
        m_original = fs::current_path();
        if (!m_directory.emplace("quarvel-http").Made()) FAIL() << "mkdtemp failed";
        fs::current_path(m_directory->Path());
    }
    void TearDown() override {
        fs::current_path(m_original);
        m_directory.reset();
    }

private:
    fs::path m_original;
    std::optional<ScratchDir> m_directory;
};

[[maybe_unused]] testing::Environment* const kScratch = testing::AddGlobalTestEnvironment(new ScratchDirectory);

constexpr const char* kUserAgent = "Mozilla/4.0 (compatible; MSIE 5.01; Windows NT 5.0)";

std::string Answer(const std::string& statusLine, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + statusLine + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string WriteUrl(const std::string& database, const std::string& policy = "RP_Sec") {
    return *testsupport::ServerUrl() + "/write?db=" + database + "&rp=" + policy;
}

// Captures what HttpPost writes to the standard error stream.
HttpResult PostCapturingStderr(const std::string& url, const std::string& body, std::string& errText,
                               const HttpTimeouts& timeouts = {}) {
    testing::internal::CaptureStderr();
    HttpResult result = HttpPost(url, body, timeouts);
    errText = testing::internal::GetCapturedStderr();
    return result;
}

class HttpPostDatabase : public ServerTest {
protected:
    void ServerSetUp() override { m_database = NewDatabase("http"); }
    std::string m_database;
};

TEST_F(HttpPostDatabase, PostedLinesLandAndTheAnswerIsAnEmpty204) {
    const std::string body =
        "datalogX,name=PUMP_1 value=1.5,status=0i,quality=1i 1500000000000000000\n"
        "datalogX,name=PUMP_1 value=2.5,status=0i,quality=1i 1500000001000000000\n"
        "datalogX,name=VALVE_7 value=-3,status=4i,quality=0i 1500000000000000000";
    std::string errText;
    const HttpResult result = PostCapturingStderr(WriteUrl(m_database), body, errText);

    EXPECT_TRUE(result.Succeeded());
    EXPECT_EQ(result.curlCode, CURLE_OK);
    EXPECT_EQ(result.status, 204);
    EXPECT_EQ(result.body, "");
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(errText, "");

    const auto rows = testsupport::SelectAll(m_database, "RP_Sec", "datalogX");
    ASSERT_EQ(rows.size(), 3u);
    double pumpTotal = 0;
    for (const auto& row : rows)
        if (row.at("name") == "PUMP_1") pumpTotal += row.at("value").get<double>();
    EXPECT_DOUBLE_EQ(pumpTotal, 4.0);
}

// Refusals are answers, not transfer failures: no "error:" line, but the caller
// learns the status and what the server said.
TEST_F(HttpPostDatabase, RefusedWritesReportStatusAndServerMessage) {
    const std::string missing = testsupport::UniqueDatabaseName("http_missing");
    struct Case {
        const char* name;
        std::string url;
        std::string body;
        long status;
        std::string messagePart;
    };
    const Case cases[] = {
        {"missing database", WriteUrl(missing), "datalogX,name=A value=1 1500000000000000000", 404,
         "database not found: \"" + missing + "\""},
        {"unparsable line", WriteUrl(m_database), "datalogX,name=A 1500000000000000000", 400, "unable to parse"},
        {"unknown policy", WriteUrl(m_database, "RP_Nope"), "datalogX,name=A value=1 1500000000000000000", 500,
         "retention policy not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string errText;
        const HttpResult result = PostCapturingStderr(c.url, c.body, errText);
        EXPECT_FALSE(result.Succeeded());
        EXPECT_EQ(result.curlCode, CURLE_OK);
        EXPECT_EQ(result.status, c.status);
        EXPECT_THAT(result.error, HasSubstr(c.messagePart));
        EXPECT_THAT(result.body, HasSubstr("\"error\""));
        EXPECT_EQ(errText, "");
    }
    EXPECT_EQ(testsupport::CountPoints(m_database, "RP_Sec", "datalogX"), 0);
}

// Each thread sends to its own database name; a missing one comes back in the 404
// text, so any answer that strays to another thread shows up as a wrong name.
TEST_F(HttpPostDatabase, ConcurrentPostsKeepTheirOwnAnswers) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 25;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const bool good = t % 2 == 0;
            const std::string missing = "http_absent_" + std::to_string(t);
            const std::string address = good ? WriteUrl(m_database) : WriteUrl(missing);
            std::ostringstream problems;
            for (int round = 0; round < kRounds; ++round) {
                const std::string line = "datalogX,name=T" + std::to_string(t) + " value=" + std::to_string(round) +
                                         ",status=0i " + std::to_string(1500000000LL + round) + "000000000";
                const HttpResult r = HttpPost(address, line);
                if (good && !(r.Succeeded() && r.status == 204 && r.body.empty() && r.error.empty()))
                    problems << "round " << round << ": " << r.status << " " << r.error << "; ";
                if (!good && !(r.status == 404 && r.error == "database not found: \"" + missing + "\"" &&
                               r.body.find(missing) != std::string::npos))
                    problems << "round " << round << ": " << r.status << " " << r.error << "; ";
            }
            failures[t] = problems.str();
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
    EXPECT_EQ(testsupport::CountPoints(m_database, "RP_Sec", "datalogX"), (kThreads / 2) * kRounds);
}

TEST_F(HttpPostDatabase, ReturnsTheQueryAnswerUnchanged) {
    const HttpResult result = HttpPost(
        *testsupport::ServerUrl() + "/query?q=SHOW%20RETENTION%20POLICIES%20ON%20%22" + m_database + "%22", "");
    ASSERT_TRUE(result.Succeeded()) << result.error;
    EXPECT_EQ(result.status, 200);
    EXPECT_THAT(result.body, HasSubstr("\"RP_Hour\""));
    EXPECT_EQ(nlohmann::json::parse(result.body),
              testsupport::Query("SHOW RETENTION POLICIES ON \"" + m_database + "\""));
}

// The request as the server sees it: method, body byte for byte (its length is not
// taken from a terminating NUL), the fixed user agent, and cookies kept in cookies.txt.
TEST(HttpPostRequest, SendsTheBodyAsGivenWithUserAgentAndCookies) {
    FakeHttpServer server({
        {"HTTP/1.1 204 No Content\r\nSet-Cookie: quarvel=keep; Path=/\r\n\r\n"},
        {"HTTP/1.1 204 No Content\r\n\r\n"},
    });
    const std::string body("a,name=x value=1 1\nb,name=y value=2 2\0tail", 42);
    const HttpResult first = HttpPost(server.Url("/write?db=Ry_N&rp=RP_Sec"), body);
    const HttpResult second = HttpPost(server.Url("/write?db=Ry_N&rp=RP_Min"), "c value=3 3");
    EXPECT_TRUE(first.Succeeded()) << first.error;
    EXPECT_TRUE(second.Succeeded()) << second.error;

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string& request = requests[0];
    EXPECT_THAT(request, StartsWith("POST /write?db=Ry_N&rp=RP_Sec HTTP/1.1\r\n"));
    EXPECT_THAT(request, HasSubstr("\r\nUser-Agent: " + std::string(kUserAgent) + "\r\n"));
    EXPECT_THAT(request, HasSubstr("\r\nContent-Length: 42\r\n"));
    const size_t headEnd = request.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_EQ(request.substr(headEnd + 4), body);
    EXPECT_THAT(request, testing::Not(HasSubstr("\r\nCookie:")));

    EXPECT_THAT(requests[1], HasSubstr("\r\nCookie: quarvel=keep\r\n"));
    std::ifstream jar("cookies.txt");
    const std::string jarText((std::istreambuf_iterator<char>(jar)), std::istreambuf_iterator<char>());
    EXPECT_THAT(jarText, HasSubstr("quarvel\tkeep"));
}

TEST(HttpPostRequest, FollowsRedirectsKeepingThePost) {
    FakeHttpServer server({
        {Answer("307 Temporary Redirect", "Location: /moved\r\nX-Influxdb-Error: stale\r\n", "")},
        {Answer("503 Service Unavailable", "", "busy\r\n")},
    });
    const HttpResult result = HttpPost(server.Url("/write"), "m value=1 1");
    EXPECT_EQ(result.status, 503);
    EXPECT_EQ(result.error, "busy");  // the redirect's header does not leak into the final answer
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_THAT(requests[1], StartsWith("POST /moved HTTP/1.1\r\n"));
    EXPECT_THAT(requests[1], testing::EndsWith("\r\n\r\nm value=1 1"));
}

// Answers a real server never gives: how the error text is found, and a body of
// arbitrary bytes returned unchanged.
TEST(HttpPostAnswer, ErrorTextAndBodyFromTheAnswer) {
    struct Case {
        const char* name;
        std::string reply;
        long status;
        std::string body;
        std::string error;
    };
    const std::string binary("\0\x01\r\n{\"error\":\xff}", 16);
    const Case cases[] = {
        {"header wins over body", Answer("404 Not Found", "x-influxdb-error:  from header \r\n", "{\"error\":\"b\"}"),
         404, "{\"error\":\"b\"}", "from header"},
        {"plain text trimmed", Answer("500 Internal Server Error", "", " \t disk full\r\n"), 500, " \t disk full\r\n",
         "disk full"},
        {"2xx has no error", Answer("200 OK", "X-Influxdb-Error: ignored\r\n", binary), 200, binary, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server({{c.reply}});
        std::string errText;
        const HttpResult result = PostCapturingStderr(server.Url("/write"), "x value=1", errText);
        EXPECT_EQ(result.curlCode, CURLE_OK);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.body, c.body);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(errText, "");
    }
}

// A thread's handle keeps its options from request to request: a request that names no CA
// file after one that did trusts the system's authorities alone again.
TEST(HttpPostTls, ACaFileNamedOnceIsNotTrustedByTheNextRequest) {
    const testsupport::PrivateInfluxOptions tls{.https = true};
    QUARVEL_REQUIRE_PRIVATE_INFLUX(tls);
    testsupport::PrivateInflux server(tls);
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    const std::string url = server.Url() + "/write?db=Ry_none";
    ServerAccess access;
    access.caCertFile = server.CaCertFile();
    EXPECT_EQ(HttpPost(url, "m value=1 1", {}, BodyEncoding::Identity, access).status, 404);
    EXPECT_EQ(HttpPost(url, "m value=1 1", {}, BodyEncoding::Identity, {}).status, 0);
}

// Transfer failures end the call (a silent server within the stall time, plus the few
// seconds over which libcurl averages the speed), leave no body, and write one
// "error:" line with libcurl's message. The cases run side by side to save time.
TEST(HttpPostFailure, TransferFailuresReturnPromptlyWithAnErrorLine) {
    struct Case {
        const char* name;
        std::vector<FakeReply> replies;  // none: listens but never accepts
        bool closedPort;
        CURLcode code;
        long status;
    };
    const Case cases[] = {
        {"nothing listening", {}, true, CURLE_COULDNT_CONNECT, 0},
        {"never accepted", {}, false, CURLE_OPERATION_TIMEDOUT, 0},
        {"silent after accepting", {{"", true}}, false, CURLE_OPERATION_TIMEDOUT, 0},
        {"answer stops half-way",
         {{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", true}},
         false,
         CURLE_OPERATION_TIMEDOUT,
         200},
        {"an answer longer than any to a write",
         {{Answer("500 Internal Server Error", "", std::string(kMaxWriteAnswer + 1, 'x'))}},
         false,
         CURLE_WRITE_ERROR,
         500},
    };
    struct Outcome {
        HttpResult result;
        std::chrono::steady_clock::duration elapsed;
    };
    std::vector<std::unique_ptr<FakeHttpServer>> servers;
    std::vector<std::string> urls;
    for (const auto& c : cases) {
        servers.push_back(std::make_unique<FakeHttpServer>(c.replies));
        urls.push_back(c.closedPort ? testsupport::UnreachableUrl() + "/write" : servers.back()->Url("/write"));
    }

    std::vector<Outcome> outcomes(std::size(cases));
    testing::internal::CaptureStderr();
    {
        std::vector<std::jthread> posts;
        for (size_t i = 0; i < std::size(cases); ++i)
            posts.emplace_back([&, i] {
                const auto start = std::chrono::steady_clock::now();
                outcomes[i].result = HttpPost(urls[i], "x value=1", HttpTimeouts{1, 1});
                outcomes[i].elapsed = std::chrono::steady_clock::now() - start;
            });
    }
    const std::string errText = testing::internal::GetCapturedStderr();

    std::string expectedLines;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const HttpResult& result = outcomes[i].result;
        EXPECT_FALSE(result.Succeeded());
        EXPECT_EQ(result.curlCode, cases[i].code) << result.error;
        EXPECT_EQ(result.status, cases[i].status);
        EXPECT_EQ(result.body, "");
        EXPECT_FALSE(result.error.empty());
        EXPECT_THAT(errText, HasSubstr("error:" + result.error + "\n"));
        EXPECT_LT(outcomes[i].elapsed, std::chrono::seconds(15));
        expectedLines += "error:" + result.error + "\n";
    }
    EXPECT_EQ(errText.size(), expectedLines.size()) << errText;  // one line per failure, nothing else
}

TEST(AppendResponse, AppendsEveryByteOrRefusesWithoutTarget) {
    char data[] = {'a', '\0', 'b', 'c', 'd', 'e'};
    EXPECT_EQ(AppendResponse(data, 1, 6, nullptr), 0u);
    std::string text = "x";
    EXPECT_EQ(AppendResponse(data, 2, 3, &text), 6u);
    EXPECT_EQ(text, std::string("xa\0bcde", 7));
    EXPECT_EQ(AppendResponse(data, 1, 0, &text), 0u);
    EXPECT_EQ(text.size(), 7u);
}

// Bodies go compressed by default only to a server on another machine.
TEST(GzipByDefault, OnlyForHostsOtherThanThisMachine) {
    const struct {
        const char* url;
        bool loopback;
    } cases[] = {
        {"http://127.0.0.1:8086", true},
        {"http://127.0.0.1", true},
        {"http://127.8.9.10:8086/", true},
        {"http://localhost:8086", true},
        {"http://LocalHost:8086", true},
        {"http://influx.localhost:8086", true},
        {"http://[::1]:8086", true},
        {"http://[::ffff:127.0.0.1]:8086", true},
        {"http://user:secret@127.0.0.1:8086", true},
        {"http://other.example@127.0.0.1:8086", true},  // the host is what follows the @
        {"https://127.0.0.1:8443", true},
        {"127.0.0.1:8086", true},
        {"http://10.1.2.3:8086", false},
        {"http://128.0.0.1:8086", false},
        {"http://historian.plant.example:8086", false},
        {"http://127.0.0.1.example.com:8086", false},
        {"http://localhost.example.com:8086", false},
        {"http://127.0.0.1@historian.example:8086", false},
        {"http://historian.example/127.0.0.1", false},
        {"http://historian.example:8086?h=127.0.0.1", false},
        {"http://[2001:db8::1]:8086", false},
        {"http://[::ffff:10.0.0.1]:8086", false},
        {"http://:8086", false},
        {"", false},
        {"https://user@[::1]/influx/?u=x", true},
        {"http://127.0.0.1:8086/influx?u=x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsLoopbackUrl(c.url), c.loopback) << c.url;
        EXPECT_EQ(GzipByDefault(c.url), !c.loopback) << c.url;
    }
}

// Every endpoint sits under the base's path and carries the base's query and user info;
// trailing slashes and a fragment of the base are left out.
TEST(ServerUrls, EveryEndpointLiesUnderTheBase) {
    const struct {
        const char* base;
        const char* write;  // database Ry_N, RP_Sec
        const char* ping;
        const char* query;
    } cases[] = {
        {"https://host/influx", "https://host/influx/write?db=Ry_N&rp=RP_Sec", "https://host/influx/ping",
         "https://host/influx/query"},
        {"https://host/influx//#top", "https://host/influx/write?db=Ry_N&rp=RP_Sec", "https://host/influx/ping",
         "https://host/influx/query"},
        {"http://host:8086/?u=x&p=a%2Fb", "http://host:8086/write?u=x&p=a%2Fb&db=Ry_N&rp=RP_Sec",
         "http://host:8086/ping?u=x&p=a%2Fb", "http://host:8086/query?u=x&p=a%2Fb"},
        {"http://user:pa%40ss@host:8086", "http://user:pa%40ss@host:8086/write?db=Ry_N&rp=RP_Sec",
         "http://user:pa%40ss@host:8086/ping", "http://user:pa%40ss@host:8086/query"},
        {"http://[2001:db8::1]:8086/", "http://[2001:db8::1]:8086/write?db=Ry_N&rp=RP_Sec",
         "http://[2001:db8::1]:8086/ping", "http://[2001:db8::1]:8086/query"},
        {"127.0.0.1:8086", "http://127.0.0.1:8086/write?db=Ry_N&rp=RP_Sec", "http://127.0.0.1:8086/ping",
         "http://127.0.0.1:8086/query"},
        // A path that begins with two slashes stays a path: the host is still "h".
        {"http://h//x/", "http://h//x/write?db=Ry_N&rp=RP_Sec", "http://h//x/ping", "http://h//x/query"},
        // No URL: the request fails on it as it is.
        {"http://h/a b", "http://h/a b", "http://h/a b", "http://h/a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(WriteUrl(c.base, "Ry_N", kRaw), c.write);
        EXPECT_EQ(EndpointUrl(c.base, "ping"), c.ping);
        EXPECT_EQ(EndpointUrl(c.base, "query"), c.query);
    }
}

// A server behind a proxy under a path, with credentials in the base's query: the checks
// and the writer's posts all reach it under that path.
TEST(ServerClient, ABaseWithAPathGetsItsChecksAndWritesThere) {
    // One answer to every query: the databases and the policies, each read where it is named.
    const std::string shown =
        R"({"results":[{"statement_id":0,"series":[{"name":"databases","columns":["name"],"values":[["Ry_N"]]},)"
        R"({"columns":["name","duration","shardGroupDuration","replicaN","default"],)"
        R"("values":[["RP_Sec","0s","168h0m0s",1,false],["RP_Min","0s","168h0m0s",1,false],)"
        R"(["RP_Hour","24h0m0s","1h0m0s",1,false],["RP_Day","0s","168h0m0s",1,false]]}]}]})";
    FakeHttpServer server([&shown](const testsupport::FakeRequest& request) {
        if (request.target.find("/ping") != std::string::npos)
            return FakeReply{Answer("204 No Content", "X-Influxdb-Version: 1.8.10\r\n", "")};
        if (request.target.find("/query") != std::string::npos)
            return FakeReply{Answer("200 OK", "Content-Type: application/json\r\n", shown)};
        return FakeReply{Answer("204 No Content", "", "")};
    });
    const std::string base = server.Url("/influx/?u=quarvel");

    const ServerCheck found = CheckServer(base, "Ry_N");
    EXPECT_TRUE(found.Complete()) << found.error;
    EXPECT_EQ(found.version, "1.8.10");
    EXPECT_EQ(found.policies[kHour].durationSeconds, 86400);

    InfluxTarget target;
    target.baseUrl = base;
    RyInfluxDB writer("Ry_N", target);
    const LogSample sample = testsupport::MakeSample(1500000000, 192, 1.5f);
    writer.AddRawSample("PUMP_1", &sample);
    writer.FlushAll();
    EXPECT_EQ(writer.Counts().linesWritten, 1u);

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 5u);
    // The ping, the queries and the empty write of the check go out at once, in any order,
    // each over a connection of its own.
    const std::vector<int> connections = server.Connections();
    EXPECT_EQ(std::set<int>(connections.begin(), connections.begin() + 4).size(), 4u);
    std::sort(requests.begin(), requests.begin() + 4);
    EXPECT_THAT(requests[0], StartsWith("GET /influx/ping?u=quarvel HTTP/1.1\r\n"));
    EXPECT_THAT(requests[1], StartsWith("POST /influx/query?u=quarvel HTTP/1.1\r\n"));
    EXPECT_THAT(requests[1], testing::EndsWith("\r\n\r\nq=SHOW%20DATABASES"));
    EXPECT_THAT(requests[2], testing::EndsWith("\r\n\r\nq=SHOW%20RETENTION%20POLICIES%20ON%20%22Ry_N%22"));
    EXPECT_THAT(requests[3], StartsWith("POST /influx/write?u=quarvel&db=Ry_N HTTP/1.1\r\n"));
    EXPECT_THAT(requests[3], testing::EndsWith("\r\n\r\n"));
    EXPECT_THAT(requests[4], StartsWith("POST /influx/write?u=quarvel&db=Ry_N&rp=RP_Sec HTTP/1.1\r\n"));
    EXPECT_THAT(requests[4], HasSubstr("\r\n\r\ndatalogX,name=PUMP_1 value=1.5"));
}

}  // namespace
