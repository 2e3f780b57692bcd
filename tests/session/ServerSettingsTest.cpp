// The server settings: flags over the environment over the configuration file over the
// defaults, where the file is found, and how its values are read.

#include "ScratchDir.h"
#include "session/ServerSettings.h"

#include <gtest/gtest.h>

#include <map>

using namespace quarvel;

namespace {

using Fields = std::map<std::string, std::string>;

// The settings as names and texts, so that a case names only what it is about.
Fields Summary(const ServerSettings& s) {
    std::string more;
    for (const std::string& url : s.moreUrls) more += (more.empty() ? "" : " ") + url;
    // clang-format off
    return {{"url", s.url}, {"more", more}, {"user", s.access.username}, {"password", s.access.password},
            {"token", s.access.token}, {"ca", s.access.caCertFile}, {"insecure", s.access.insecure ? "yes" : "no"},
            {"consistency", s.consistency}, {"timeout", std::to_string(s.timeoutSeconds)},
            {"refusals", std::to_string(s.maxRefusals)}, {"gzip", s.gzip ? (*s.gzip ? "yes" : "no") : "-"},
            {"jobs", s.jobs ? std::to_string(*s.jobs) : "-"}, {"codepage", s.codePage}, {"file", s.configFile},
            {"shard", s.shardDuration}, {"rate", s.maxRate ? std::to_string(*s.maxRate) : "-"},
            {"in flight", std::to_string(s.maxInFlight)},
            {"kind", s.access.kind == ServerKind::kUnknown ? "-"
                     : kServerKinds[static_cast<size_t>(s.access.kind) - 1]}};
    // clang-format on
}

const char* const kVariables[] = {"QUARVEL_INFLUX_URL",   "INFLUX_USERNAME", "INFLUX_PASSWORD",
                                  "INFLUX_TOKEN",         "XDG_CONFIG_HOME", "HOME",
                                  "CREDENTIALS_DIRECTORY"};

// The user's file is xdg/quarvel/quarvel.conf in the test's folder, beside its secret files.
class ServerSettingsTest : public ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        WriteFile("xdg/quarvel/file.pw", "file-pw\nsecond line\n");
        WriteFile("xdg/quarvel/file.tok", "file-token\r\n");
        WriteFile("flag.pw", "flag-pw");
        m_user = (m_dir / "xdg/quarvel/quarvel.conf").string();
    }
    // Only these variables, with XDG_CONFIG_HOME in the test's folder.
    void Environment(const Fields& environment) {
        for (const char* name : kVariables) unsetenv(name);
        setenv("XDG_CONFIG_HOME", (m_dir / "xdg").c_str(), 1);
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
    }
    // The user's file holds `server` as its [server] section, after another section.
    bool Resolve(const std::string& server, const ServerOptions& told, ServerSettings& settings, std::string& error) {
        fs::remove(m_user);
        if (!server.empty()) WriteFile("xdg/quarvel/quarvel.conf", "[other]\nurl=http://other:1\n[server]\n" + server);
        return ResolveServer(told, settings, error);
    }

    std::string m_user;
};

struct PrecedenceCase {
    const char* what;
    std::string file;  // the [server] lines of the user's file; empty: no file
    Fields environment;
    ServerOptions told;
    Fields expected;  // the fields of Summary() the case is about
};

TEST_F(ServerSettingsTest, FlagsWinOverTheEnvironmentWhichWinsOverTheFile) {
    const std::string flagPw = (m_dir / "flag.pw").string();
    const std::string site = WriteFile("site.conf", "[server]\nurl=http://site:4\n");
    const std::string login = "url=http://file:1\nusername=fileuser\npassword-file=file.pw\n";
    const Fields around = {
        {"QUARVEL_INFLUX_URL", "http://env:2"}, {"INFLUX_USERNAME", "envuser"}, {"INFLUX_PASSWORD", "env-pw"}};
    // A service's credentials: a password, a token, and the empty ones that stand in for missing files.
    WriteFile("pw/password", "cred-pw\n");
    WriteFile("tok/token", "cred-token\n");
    WriteFile("none/password", "\n");
    WriteFile("none/token", "\n");
    auto credentials = [this](const char* folder) {
        return Fields{{"CREDENTIALS_DIRECTORY", (m_dir / folder).string()}};
    };
    // clang-format off
    const PrecedenceCase cases[] = {
        {"defaults", "", {}, {},
         {{"url", kDefaultInfluxUrl}, {"user", ""}, {"token", ""}, {"timeout", "60"}, {"refusals", "3"},
          {"gzip", "-"}, {"jobs", "-"}, {"insecure", "no"}, {"file", ""}}},
        {"the user's file; its first line is the password", login, {}, {},
         {{"url", "http://file:1"}, {"user", "fileuser"}, {"password", "file-pw"}, {"file", m_user}}},
        {"a named file instead of the user's", login, {}, {.configFile = site},
         {{"url", "http://site:4"}, {"user", ""}, {"file", site}}},
        {"the environment over the file", login, around, {},
         {{"url", "http://env:2"}, {"user", "envuser"}, {"password", "env-pw"}}},
        {"flags over the environment", login, around,
         {.urls = {"http://flag:3"}, .username = "flaguser", .passwordFile = flagPw, .codePage = "CP936"},
         {{"url", "http://flag:3"}, {"user", "flaguser"}, {"password", "flag-pw"}, {"codepage", "CP936"}}},
        {"a flag's token over every user", login, around, {.token = "flag-token"},
         {{"user", ""}, {"password", ""}, {"token", "flag-token"}}},
        {"the environment's token over the file's user", login, {{"INFLUX_TOKEN", "env-token"}}, {},
         {{"user", ""}, {"token", "env-token"}}},
        {"the service's password over the file's", login, credentials("pw"), {},
         {{"user", "fileuser"}, {"password", "cred-pw"}}},
        {"the service's token over the file's user", login, credentials("tok"), {},
         {{"user", ""}, {"token", "cred-token"}}},
        {"empty credentials name nothing", login, credentials("none"), {},
         {{"user", "fileuser"}, {"password", "file-pw"}, {"token", ""}}},
        {"the file's token, without its CR", "token-file=file.tok\n", {}, {}, {{"token", "file-token"}}},
        {"the file's password for a user named elsewhere", "password-file=file.pw\n", {{"INFLUX_USERNAME", "u"}}, {},
         {{"user", "u"}, {"password", "file-pw"}}},
        {"not the file's password for another user", login, {}, {.username = "flaguser"},
         {{"user", "flaguser"}, {"password", ""}}},
        {"a login in a flag's URL over the environment's user", login, around, {.urls = {"http://u%40x:p%3Aw@flag:3"}},
         {{"url", "http://flag:3"}, {"user", "u@x"}, {"password", "p:w"}}},
        {"a login in the environment's URL over the file's", login, {{"QUARVEL_INFLUX_URL", "http://eu:ep@env:2"}},
         {}, {{"url", "http://env:2"}, {"user", "eu"}, {"password", "ep"}}},
        {"the file's other settings; the first of a key counts, an empty one says nothing",
         "URL = http://a:1, http://b:2 \t http://c:3,\nconsistency=quorum\ntimeout=5\ntimeout=8\nmax-refusals=7\n"
         "ca-cert=ca.pem\ninsecure=Yes\ngzip=0\njobs=\ncodepage=CP950\nshard-duration=30d\nmax-rate=5000\n"
         "max-in-flight=3\nserver-kind=VictoriaMetrics\n", {}, {},
         {{"kind", "victoriametrics"}, {"url", "http://a:1"}, {"more", "http://b:2 http://c:3"},
          {"consistency", "quorum"}, {"timeout", "5"},
          {"refusals", "7"}, {"ca", (m_dir / "xdg/quarvel/ca.pem").string()}, {"insecure", "yes"}, {"gzip", "no"},
          {"jobs", "-"}, {"codepage", "CP950"}, {"shard", "30d"}, {"rate", "5000"}, {"in flight", "3"}}},
        {"flags over the file's other settings",
         "consistency=quorum\ntimeout=5\nmax-refusals=7\nca-cert=/ca.pem\nshard-duration=30d\nmax-in-flight=3\n"
         "server-kind=victoriametrics\n", {},
         {.caCertFile = "/x/ca.pem", .consistency = "one", .timeoutSeconds = 9, .maxRefusals = 2,
          .shardDuration = "168h", .maxInFlight = 1, .serverKind = "influxdb"},
         {{"kind", "influxdb"}, {"consistency", "one"}, {"timeout", "9"}, {"refusals", "2"}, {"ca", "/x/ca.pem"},
          {"shard", "168h"}, {"in flight", "1"}}},
        {"a year's shard groups, 8 posts in flight and the server as found unless told", "", {}, {},
         {{"shard", "52w"}, {"in flight", "8"}, {"kind", "-"}}},
    };
    // clang-format on
    for (const PrecedenceCase& c : cases) {
        SCOPED_TRACE(c.what);
        Environment(c.environment);
        ServerSettings settings;
        std::string error;
        ASSERT_TRUE(Resolve(c.file, c.told, settings, error)) << error;
        const Fields got = Summary(settings);
        for (const auto& [field, value] : c.expected) EXPECT_EQ(got.at(field), value) << field;
    }
}

TEST_F(ServerSettingsTest, AFileThatMakesNoSenseIsRefusedWithoutShowingSecrets) {
    const std::pair<std::string, std::string> cases[] = {
        // [server] lines; the error after "<file>: "
        {"password=hunter2\n",
         "a password is not written in the configuration file; put it alone in a file of its own and name that file "
         "with password-file"},
        {"Token = hunter2\n", "a token is not written in the configuration file"},
        {"url=http://a:1 http://user:hunter2@b:2\n",
         "a URL in the configuration file carries no login (http://***@b:2)"},
        {"usrname=x\n", "[server] has no key usrname (it has url, username,"},
        {"insecure=maybe\n", "insecure is true, false, yes, no, 1 or 0, not maybe"},
        {"jobs=65\n", "jobs is a whole number from 1 to 64, not 65"},
        {"max-in-flight=0\n", "max-in-flight is a whole number from 1 to 64, not 0"},
        {"timeout=-5\n", "timeout is a whole number from 1 to 1000000, not -5"},
        {"server-kind=prometheus\n", "server-kind is influxdb or victoriametrics, not prometheus"},
        {"codepage=NO-SUCH-PAGE\n", "unknown code page: NO-SUCH-PAGE"},
        {"shard-duration=1y\n", "shard-duration is a whole number and a unit such as 52w or 30d, not 1y"},
        {"url=http://a:1 http://[::1\n", "url http://[::1 is not an http or https URL"},
        {"username=u\ntoken-file=file.tok\n", "username and token-file do not go together"},
        {"username=u\npassword-file=gone.pw\n", "cannot read " + (m_dir / "xdg/quarvel/gone.pw").string()},
    };
    ServerSettings settings;
    std::string error;
    for (const auto& [file, expected] : cases) {
        Environment({});
        EXPECT_FALSE(Resolve(file, {}, settings, error)) << file;
        const bool named = expected.rfind("cannot read", 0) == 0;  // a secret's file names itself
        EXPECT_EQ(error.rfind(named ? expected : m_user + ": " + expected, 0), 0U) << error;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
    }
    // A file named but missing; a secret file that is not needed need not be there.
    const std::string missing = (m_dir / "missing.conf").string();
    EXPECT_FALSE(Resolve("", {.configFile = missing}, settings, error));
    EXPECT_EQ(error, "the configuration file " + missing + " does not exist");
    EXPECT_TRUE(Resolve("username=u\npassword-file=gone.pw\n", {.token = "t"}, settings, error)) << error;
}

TEST_F(ServerSettingsTest, TheUsersFileIsInXdgConfigHomeElseInHome) {
    Environment({{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/x"}});
    EXPECT_EQ(UserConfigFile(), "/x/quarvel/quarvel.conf");
    for (const char* xdg : {"", "relative"}) {
        setenv("XDG_CONFIG_HOME", xdg, 1);
        EXPECT_EQ(UserConfigFile(), "/h/.config/quarvel/quarvel.conf") << xdg;
    }
    unsetenv("HOME");
    EXPECT_EQ(UserConfigFile(), "");
}

}  // namespace
