#include "update/location.h"
#include "update/redirects.h"

#include <gtest/gtest.h>

#include <functional>

namespace launcher {
namespace {

// fileUrlToPath as text, or "<bad>" when the location has a bad escape.
std::string decoded(const std::string& location) {
  std::filesystem::path path;
  if (!tryFileUrlToPath(location, path)) return "<bad>";
  return toUtf8(path);
}

struct LocationCase {
  const char* what;
  std::function<std::string()> call;
  std::string expected;
};

TEST(Location, EveryRuleAsOneTable) {
  const std::string base = "http://h/a/b/latest.json";
  const LocationCase cases[] = {
      {"isHttpUrl http", [] { return std::to_string(isHttpUrl("http://h/x")); }, "1"},
      {"isHttpUrl https", [] { return std::to_string(isHttpUrl("https://h/x")); }, "1"},
      {"isHttpUrl is case-sensitive", [] { return std::to_string(isHttpUrl("HTTP://h/x")); }, "0"},
      {"isHttpUrl file:", [] { return std::to_string(isHttpUrl("file:///srv/x")); }, "0"},
      {"isHttpUrl plain path", [] { return std::to_string(isHttpUrl("/srv/http://x")); }, "0"},

      {"dots: .. drops a segment", [] { return removeDotSegments("http://h/a/b/../objects"); }, "http://h/a/objects"},
      {"dots: . is dropped", [] { return removeDotSegments("http://h/a/./b"); }, "http://h/a/b"},
      {"dots: .. above the root stays at the root", [] { return removeDotSegments("http://h/../../x"); }, "http://h/x"},
      {"dots: empty and trailing segments survive", [] { return removeDotSegments("http://h/a//b/"); }, "http://h/a//b/"},
      {"dots: no path is unchanged", [] { return removeDotSegments("http://h:8080"); }, "http://h:8080"},
      {"dots: no scheme is unchanged", [] { return removeDotSegments("a/../b"); }, "a/../b"},

      {"resolve ../objects", [&] { return resolveUrl(base, "../objects"); }, "http://h/a/objects"},
      {"resolve x//y/", [&] { return resolveUrl(base, "x//y/"); }, "http://h/a/b/x//y/"},
      {"resolve / is not host-relative", [&] { return resolveUrl(base, "/m.json"); }, "http://h/a/b//m.json"},
      {"resolve against a bare host", [] { return resolveUrl("http://h", "x/y"); }, "http://h/x/y"},
      {"resolve http ref unchanged", [&] { return resolveUrl(base, "https://o/x/../y"); }, "https://o/x/../y"},
      {"resolve file: ref unchanged", [&] { return resolveUrl(base, "file:///srv/x"); }, "file:///srv/x"},
      {"resolve drive ref unchanged", [&] { return resolveUrl(base, "D:\\Games\\x"); }, "D:\\Games\\x"},
      {"resolve drive ref with slash", [] { return resolveUrl("/srv/f/latest.json", "D:/x"); }, "D:/x"},
      {"resolve UNC ref unchanged", [] { return resolveUrl("/srv/f/latest.json", "\\\\nas\\share\\x"); },
       "\\\\nas\\share\\x"},
      {"resolve file: base", [] { return resolveUrl("file:///srv/feed/stable/latest.json", "../game/m.json"); },
       "/srv/feed/game/m.json"},
      {"resolve file: base is decoded", [] { return resolveUrl("file:///srv/my%20feed/latest.json", "objects/"); },
       "/srv/my feed/objects/"},
      {"resolve plain base, ref with /", [] { return resolveUrl("/srv/feed/latest.json", "/objects/ab"); },
       "/srv/feed/objects/ab"},
      {"resolve backslash base", [] { return resolveUrl("C:\\Games\\feed\\stable\\latest.json", "..\\objects\\ab"); },
       "C:/Games/feed/objects/ab"},
      {"resolve joined plain base", [] { return resolveUrl("/srv/feed\\stable\\latest.json", "game/m.json"); },
       "/srv/feed/stable/game/m.json"},

      {"join empty base", [] { return joinLocation("", "stable/latest.json"); }, ""},
      {"join http", [] { return joinLocation("http://h/feed", "stable/latest.json"); },
       "http://h/feed/stable/latest.json"},
      {"join file:", [] { return joinLocation("file:///srv/feed", "stable/latest.json"); },
       "file:///srv/feed/stable/latest.json"},
      {"join plain path uses backslashes", [] { return joinLocation("C:\\feed", "stable/latest.json"); },
       "C:\\feed\\stable\\latest.json"},
      {"join keeps a trailing separator", [] { return joinLocation("http://h/", "x"); }, "http://h//x"},
      {"join plain keeps a trailing slash", [] { return joinLocation("/srv/feed/", "a/b"); }, "/srv/feed/\\a\\b"},

      {"path file:///D:", [] { return decoded("file:///D:/Games/a%20b.json"); }, "D:/Games/a b.json"},
      {"path file://share is relative", [] { return decoded("file://share/x"); }, "share/x"},
      {"path file:///srv stays absolute", [] { return decoded("file:///srv/feed/x.json"); }, "/srv/feed/x.json"},
      {"path plain path is decoded too", [] { return decoded("/srv/%41%62"); }, "/srv/Ab"},
      {"path % in the last two kept", [] { return decoded("file:///srv/a%2"); }, "/srv/a%2"},
      {"path % last kept", [] { return decoded("/srv/a%"); }, "/srv/a%"},
      {"path backslashes separate", [] { return decoded("C:\\feed\\x.json"); }, "C:/feed/x.json"},
      {"path bad escape", [] { return decoded("file:///srv/a%zzb"); }, "<bad>"},
      {"path half-bad escape", [] { return decoded("/srv/%4g"); }, "<bad>"},
      {"path bad escape gives empty", [] { return toUtf8(fileUrlToPath("/srv/%xy")); }, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
}

// Clear text may go only to this machine. Every way of writing a host that a
// URL parser might read differently from this rule fails closed.
TEST(Location, ClearTextOnlyToLoopbackAddresses) {
  struct Row {
    const char* location;
    bool allowed;
  };
  const Row rows[] = {
      {"https://updates.example.com/stable/latest.json", true},
      {"https://10.1.2.3/x", true},
      {"http://127.0.0.1:8080/feed", true},
      {"http://127.255.3.4/x", true},
      {"http://127.0.0.1", true},
      {"http://[::1]:8080/x", true},
      {"http://user:pw@127.0.0.1:1/x", true},
      {"http://127.0.0.1:80#@evil.example/", true},
      {"/srv/feed/stable/latest.json", true},
      {"file:///srv/feed/x", true},
      {"C:\\feed\\x", true},
      {"http://updates.example.com/stable/latest.json", false},
      {"http://10.0.0.5/x", false},
      {"http://localhost:8080/x", false},
      {"http://LOCALHOST/x", false},
      {"http://127.0.0.1.evil.example/x", false},
      {"http://127.0.0.1@evil.example/x", false},
      {"http://127.0.0.1:80@evil.example/x", false},
      {"http://evil.example?@127.0.0.1/", false},
      {"http://evil.example#@127.0.0.1/", false},
      {"http://127.0.0.1\\@evil.example/", false},
      {"http://0127.0.0.1/x", false},
      {"http://127.1/x", false},
      {"http://2130706433/x", false},
      {"http://127.0.0.1./x", false},
      {"http://127.0.0.256/x", false},
      {"http://[::ffff:10.0.0.1]/x", false},
      {"http://[0::1]/x", false},
      {"http:///x", false},
      {"http://", false},
  };
  for (const Row& row : rows) EXPECT_EQ(isAllowedTransferLocation(row.location), row.allowed) << row.location;

  EXPECT_EQ(urlHost("http://User:Pw@Example.COM:8080/a?b#c"), "example.com");
  EXPECT_EQ(urlHost("https://[::1]:443/"), "[::1]");
  EXPECT_EQ(urlHost("/srv/feed"), "");
  for (const char* address : {"127.0.0.1", "127.9.8.7", "::1", "[::1]"}) EXPECT_TRUE(isLoopbackAddress(address)) << address;
  for (const char* address : {"", "localhost", "128.0.0.1", "10.0.0.1", "127.0.0", "127.0.0.1.1", "::2", "1.127.0.0"}) {
    EXPECT_FALSE(isLoopbackAddress(address)) << address;
  }
}

// A redirect is judged by where it goes and where it came from: never off
// http(s), never from https back to clear text, clear text only to this machine.
TEST(Location, RedirectsFollowTheClearTextRules) {
  struct Row {
    const char* from;
    const char* to;
    bool allowed;
  };
  const Row rows[] = {
      {"https://cdn.example.com/a", "https://mirror.example.net/b", true},
      {"https://cdn.example.com/a", "http://cdn.example.com/a", false},
      {"https://cdn.example.com/a", "http://127.0.0.1:8080/a", false},
      {"http://127.0.0.1:8080/a", "http://127.0.0.1:9090/b", true},
      {"http://127.0.0.1:8080/a", "http://[::1]:9090/b", true},
      {"http://127.0.0.1:8080/a", "https://cdn.example.com/b", true},
      {"http://127.0.0.1:8080/a", "http://localhost:9090/b", false},
      {"http://127.0.0.1:8080/a", "http://cdn.example.com/b", false},
      {"http://127.0.0.1:8080/a", "file:///etc/passwd", false},
      {"http://127.0.0.1:8080/a", "/etc/passwd", false},
      {"https://cdn.example.com/a", "ftp://cdn.example.com/a", false},
      {"https://cdn.example.com/a", "C:\\Windows\\win.ini", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(isAllowedRedirect(row.from, row.to), row.allowed) << row.from << " -> " << row.to;
  }
}

TEST(Location, TextConversionsPreserveBytes) {
  const std::string name = "/srv/Spi\xC3\xA9l/\xE6\x97\xA5\xE6\x9C\xAC.json";
  EXPECT_EQ(toUtf8(toWide(name)), name);
}

}  // namespace
}  // namespace launcher
