// Serving of the page origin from the packed registry, and of local files.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "pelnara/base/base64.hpp"
#include "pelnara/base/crypto.hpp"
#include "pelnara/shell/asset_server.hpp"
#include "test_support.hpp"

namespace pelnara::testing {
namespace {

using shell::AssetRegistry;
using shell::serve_page;

// Returns a copy, so a caller that runs a regex over it must keep the string in a variable while
// it reads the matches.
std::string body_text(const shell::Response& r) { return std::string(r.body.begin(), r.body.end()); }

// Independent of the generator: SHA-256 over the text with LF line ends.
std::string hash_source(std::string text) {
  // The optional line feed makes a CRLF pair one match, so it becomes one LF and not two; a lone
  // CR becomes LF as well.
  text = std::regex_replace(text, std::regex("\r\n?"), "\n");
  // The single quotes belong to the policy syntax, so the result can be compared with the header
  // text directly.
  return "'sha256-" + base::base64_encode(base::sha256(base::as_bytes(text))) + "'";
}

class FixtureAssets : public ::testing::Test {
 protected:
  // Declared first because the two references below are bound to parts of it, and members are
  // initialised in declaration order.
  shell::Context context = fixture_context();
  const AssetRegistry& assets = *context.assets;
  const std::string& csp = context.config.csp;
};

TEST_F(FixtureAssets, RequestPathsFallBackToIndex) {
  // Left is the requested path, right the packed name whose content must come back. A path may
  // match as it stands, after percent-decoding, or with .html added once a trailing slash is
  // dropped; whatever matches nothing, such as a bare folder or a malformed escape, gets the index
  // page and not an error.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/windows/settings", "/windows/settings.html"},
      {"/windows/settings/", "/windows/settings.html"},
      {"/Converters/test", "/Converters/test.html"},
      {"/a.js", "/a.js"},
      {"/A.js", "/index.html"},  // names are case-sensitive
      {"/misspelt.js", "/index.html"},
      {"/windows", "/index.html"},
      {"/QrAlbum/qr_album%20copy.js", "/QrAlbum/qr_album copy.js"},
      {"/%zz", "/index.html"},
  };
  for (auto [path, expected] : cases) {
    SCOPED_TRACE(path);
    auto response = serve_page(assets, csp, path);
    ASSERT_TRUE(response) << response.error();
    auto want = assets.get(expected);
    ASSERT_TRUE(want);
    if (std::string_view(expected).ends_with(".html")) {
      EXPECT_EQ(response->header("Content-Type"), "text/html");
      // Pages differ only by their fresh nonces; compare their titles.
      std::smatch a, b;
      // Both texts need names here, since the match objects hold iterators into them and not
      // copies.
      std::string got = body_text(*response), exp(want->begin(), want->end());
      ASSERT_TRUE(std::regex_search(got, a, std::regex("<title>[^<]*</title>")));
      ASSERT_TRUE(std::regex_search(exp, b, std::regex("<title>[^<]*</title>")));
      EXPECT_EQ(a.str(), b.str());
    } else {
      EXPECT_EQ(response->body, *want);
    }
  }
}

TEST_F(FixtureAssets, ContentTypeFromSignatureThenExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a.js", "text/javascript"},
      {"/style.css", "text/css"},
      {"/data.json", "application/json"},
      {"/assets/logo.png", "image/png"},
      {"/assets/font.woff2", "font/woff2"},
      {"/assets/mark.svg", "image/svg+xml"},
      {"/README", "application/octet-stream"},
      {"/index.html", "text/html"},
  };
  for (auto [path, type] : cases) {
    auto response = serve_page(assets, csp, path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->header("Content-Type"), type) << path;
    if (!std::string_view(path).ends_with(".html")) {
      // Scripts, styles, images and fonts go out without a policy; it is put on the HTML page that
      // loads them.
      EXPECT_EQ(response->header("Content-Security-Policy"), "") << path;
    }
  }
  // A PNG signature under a .js name: the leading bytes are looked at first and outweigh the
  // extension.
  const std::uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0};
  EXPECT_EQ(shell::mime_type("/looks-like.js", png), "image/png");
  // With no bytes to go by the extension decides, and its letter case does not matter, unlike in
  // asset names.
  EXPECT_EQ(shell::mime_type("/x.CSS", {}), "text/css");
  // The dot sits in the folder name, so the file has no extension and gets the generic type.
  EXPECT_EQ(shell::mime_type("/dir.v2/file", {}), "application/octet-stream");
}

TEST_F(FixtureAssets, PagePolicyCarriesOneHashPerScriptFileInPathOrder) {
  std::vector<std::string> expected;
  // The order ignores letter case: by plain byte values /B.js would come before /a.js. "copy 2.js"
  // precedes "copy.js" because a space sorts before a dot. These two share one stored stream, yet
  // the list has an entry for both.
  for (const char* name :
       {"/a.js", "/B.js", "/bridge.js", "/QrAlbum/qr_album copy 2.js", "/QrAlbum/qr_album copy.js"}) {
    auto bytes = assets.get(name);
    ASSERT_TRUE(bytes) << name;
    expected.push_back(hash_source(std::string(bytes->begin(), bytes->end())));
  }
  auto global = assets.global_hashes();
  EXPECT_EQ(std::vector<std::string>(global.begin(), global.end()), expected);

  auto response = serve_page(assets, csp, "/windows/settings.html");
  ASSERT_TRUE(response);
  std::string joined;
  for (auto& h : expected) joined += " " + h;
  std::string want = csp;
  // 18 is the length of the searched text including its semicolon, so the hashes land inside the
  // directive. Comparing the whole header also shows that this page adds no inline hash and no
  // nonce.
  want.replace(want.find("script-src 'self';"), 18, "script-src 'self'" + joined + ";");
  EXPECT_EQ(response->header("Content-Security-Policy"), want);
}

TEST_F(FixtureAssets, InlineScriptsAreHashedAndNoncesAreFreshPerResponse) {
  auto first = serve_page(assets, csp, "/Converters/test.html");
  auto second = serve_page(assets, csp, "/Converters/test.html");
  ASSERT_TRUE(first && second);
  auto nonce_of = [](const shell::Response& r) {
    std::smatch m;
    std::string body = body_text(r);
    // No placeholder of the packed page may survive into what is served.
    EXPECT_EQ(body.find("__PELNARA_"), std::string::npos);
    EXPECT_TRUE(std::regex_search(body, m, std::regex("<STYLE nonce=\"([0-9]+)\">")));
    // The group is copied out as a string because the match refers to the local body. A failed
    // search gives an empty string, and two of those would also fail the inequality check below.
    return m.size() > 1 ? m[1].str() : std::string();
  };
  std::string n1 = nonce_of(*first), n2 = nonce_of(*second);
  EXPECT_NE(n1, n2);
  auto policy = first->header("Content-Security-Policy");
  // The nonce in the header must be the one in the body of the same response, or the browser would
  // refuse the style block.
  EXPECT_NE(policy.find("style-src 'self' 'nonce-" + n1 + "';"), std::string::npos) << policy;
  EXPECT_NE(second->header("Content-Security-Policy").find("'nonce-" + n2 + "'"), std::string::npos);
  // The page's two inline scripts follow the global hashes; the commented-out
  // one is not a script.
  auto hashes = assets.script_hashes("/Converters/test.html");
  // Stops the test here if the list is too short for the indexing from its end below.
  ASSERT_EQ(hashes.size(), assets.global_hashes().size() + 2);
  // The page has CRLF here and bare CR in the second script, but a browser hashes inline text
  // after the HTML parser has turned both into LF. hash_source does the same, so the values agree.
  EXPECT_EQ(hashes[hashes.size() - 2], hash_source("\r\nconsole.log(\"first\");\r\n"));
  EXPECT_EQ(hashes.back(), hash_source("\rconsole.log(\"second\");\r"));
  EXPECT_NE(policy.find(hashes.back()), std::string::npos);
  // An unknown page name is no error; it yields the global hashes alone.
  EXPECT_EQ(assets.script_hashes("/not-a-page.html").size(), assets.global_hashes().size());
}

TEST_F(FixtureAssets, PlainBridgeIsByteEqualToThePackedOne) {
  auto packed = assets.get("/bridge.js");
  ASSERT_TRUE(packed);
  EXPECT_EQ(assets.plain_bridge(), std::string(packed->begin(), packed->end()));
  EXPECT_NE(assets.plain_bridge().find("\r\n"), std::string::npos);  // line ends kept as written
}

TEST_F(FixtureAssets, IdenticalFilesShareOneStoredStream) {
  const auto& t = generated::test_registry;
  const shell::AssetEntry *a = nullptr, *b = nullptr;
  for (const auto& e : t.assets) {
    // The loop variable is a reference, so the address taken is that of the table row and stays
    // valid after the loop.
    if (e.name == "/QrAlbum/qr_album copy.js") a = &e;
    if (e.name == "/QrAlbum/qr_album copy 2.js") b = &e;
  }
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->offset, b->offset);
}

// A registry of hand-made tables: one broken stream, one good one.
TEST(BrokenStream, CountsAsMissingAndTheNextFallbackAnswers) {
  auto context = fixture_context();
  const auto& fixture = generated::test_registry;
  const shell::AssetEntry* index = nullptr;
  for (const auto& e : fixture.assets) {
    if (e.name == "/index.html") index = &e;
  }
  ASSERT_TRUE(index);
  // The bad bytes fill offsets 0 to 15 and the real index stream is copied in from offset 16,
  // matching the offsets in the rows below.
  std::vector<std::uint8_t> blob(16 + index->stored_size, 0xff);  // 16 bytes that are not a Brotli stream
  std::copy_n(fixture.blob + index->offset, index->stored_size, blob.begin() + 16);
  std::vector<shell::AssetEntry> rows(2);
  std::uint32_t displacement = 1;
  // Both names share one displacement and there are two rows, so this tries 1, 2, 3 and so on
  // until the hashes differ modulo 2. Otherwise the second assignment below would overwrite the
  // first row.
  while (shell::registry_hash(displacement, "/page.html") % 2 ==
         shell::registry_hash(displacement, "/index.html") % 2) {
    ++displacement;
  }
  // The row gives name, offset, stored size and plain size. Each entry must sit at the index its
  // hash yields, or the lookup would miss it.
  rows[shell::registry_hash(displacement, "/page.html") % 2] = {"/page.html", 0, 16, 100};
  rows[shell::registry_hash(displacement, "/index.html") % 2] = {"/index.html", 16, index->stored_size,
                                                                 index->plain_size};
  std::uint32_t displacements[] = {displacement};
  // The tables take a raw pointer into the blob, which must therefore outlive the registry built
  // on them.
  shell::RegistryTables tables{blob.data(), blob.size(), rows, displacements, {}, {}, {}, {}, {}, false, 0, 0};
  AssetRegistry registry(tables);

  EXPECT_FALSE(registry.get("/page.html"));
  // "/page" leads to /page.html, whose stream does not decode, so the index page answers as if
  // that entry did not exist.
  auto response = serve_page(registry, context.config.csp, "/page");
  ASSERT_TRUE(response) << response.error();
  EXPECT_NE(body_text(*response).find("main page"), std::string::npos);

  // With one row each hash modulo 1 is 0, so the displacement found above can be reused as it is.
  // No index page is left to fall back to.
  const shell::AssetEntry single[] = {{"/page.html", 0, 16, 100}};
  shell::RegistryTables lonely{blob.data(), blob.size(), single, displacements, {}, {}, {}, {}, {}, false, 0, 0};
  auto missing = serve_page(AssetRegistry(lonely), context.config.csp, "/page");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "asset not found: page");
}

TEST(ProgramRegistry, HoldsThePagesAndTheNpmFilesUnderTheirNames) {
  auto context = program_context();
  const auto& assets = *context.assets;
  const std::pair<const char*, const char*> npm[] = {
      {"/fabric.min.js", "fabric/dist/fabric.min.js"},
      {"/QrAlbum/Sortable.min.js", "sortablejs/Sortable.min.js"},
      {"/assets/MaterialIcons-Round.woff2", "@material-symbols/font-400/material-symbols-rounded.woff2"},
  };
  for (auto [name, file] : npm) {
    auto packed = assets.get(name);
    ASSERT_TRUE(packed) << name;
    // Binary mode keeps line ends and font bytes as they are, which the exact comparison needs.
    std::ifstream in(std::string(PELNARA_SOURCE_DIR) + "/node_modules/" + file, std::ios::binary);
    std::vector<std::uint8_t> original((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(*packed, original) << name;
  }
  std::size_t scripts = 0;
  for (auto name : assets.names()) {
    EXPECT_TRUE(assets.get(name)) << name;  // every stream decodes
    if (name.ends_with(".js")) ++scripts;
  }
  // One global hash is expected for each packed .js name, npm files included.
  EXPECT_EQ(assets.global_hashes().size(), scripts);
  auto css = assets.get("/output.css");
  ASSERT_TRUE(css);  // generated at build time
  EXPECT_NE(std::string(css->begin(), css->end()).find(".w-24"), std::string::npos);
  auto splash = serve_page(assets, context.config.csp, "/splashscreen.html");
  ASSERT_TRUE(splash);
  // The splash page gets no style nonce, so its policy must not name one.
  EXPECT_EQ(splash->header("Content-Security-Policy").find("'nonce-"), std::string::npos);
}

TEST(AssetProtocol, ServesAnyLocalFileWithCorsAndRefusesOddPaths) {
  TempAppData data;
  // The space, the umlaut and the # need escaping in a URL; a bare # would cut the name off as a
  // fragment.
  auto file = data.root() / "photos dir" / "bild ä#1.png";
  std::filesystem::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary);
    out << "\x89PNG\r\n\x1a\nrest";
  }
  auto url = shell::asset_url(file.string());
  EXPECT_EQ(url.find(' '), std::string::npos);
  auto app = shell::HeadlessApp::create({}, fixture_context());
  ASSERT_TRUE(app);
  auto response = (*app)->fetch(url + "?v=2#x");  // query ignored
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->header("Content-Type"), "image/png");
  EXPECT_EQ(response->header("Access-Control-Allow-Origin"), "*");
  // Eight signature bytes plus the four letters of "rest".
  EXPECT_EQ(response->body.size(), 12u);

  // In turn: a path that is not absolute once decoded, one with a parent step, one with a NUL
  // byte, a malformed escape, and a file that does not exist.
  for (const char* bad :
       {"/relative%2Fpath", "/%2Fetc%2F..%2Fetc%2Fpasswd", "/%2Ftmp%2F%00x", "/%2Ftmp%2F%zz", "/%2Fno%2Fsuch%2Ffile"}) {
    EXPECT_FALSE(shell::serve_asset_file(bad)) << bad;
  }
}

}  // namespace
}  // namespace pelnara::testing
