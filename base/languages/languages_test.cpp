/*
 * Tests for the language list embedded in the program, the extension table built from it, the
 * rules that pull an extension out of a path, per-path lookups, and building tables from other
 * YAML. The helpers rebuild independently what the table should hold. build_order puts languages
 * in the order the table takes them, so the last language in that order that lists an extension
 * should own it. Most tests compare that expectation with what `find` returns. The thread test
 * depends on being the first lookup in its process, as its own comment says.
 */
#include "base/languages/languages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <latch>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace languages {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// Splits a comma-separated list and trims spaces at both ends of each item, so " rs.in , x" gives
// {"rs.in", "x"}; an empty text gives an empty vector.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string item; std::getline(in, item, ',');) {
    auto b = item.find_first_not_of(' ');
    auto e = item.find_last_not_of(' ');
    // For " rs.in ", b is 1 and e is 5, so the substring of length 5 is "rs.in".
    out.push_back(item.substr(b, e - b + 1));
  }
  return out;
}

// Languages in the order in which the table takes them: those without a
// configuration first, each group in document order.
std::vector<const Language*> build_order(const LanguageTable& table) {
  std::vector<const Language*> order;
  // Unconfigured languages come first, so a configured language that lists the same extension
  // comes later and ends up as the last lister. This matches "configured wins although earlier" in
  // OrderDecidesSharedExtensions.
  for (bool configured : {false, true}) {
    for (const auto& l : table.languages()) {
      if (l.configured == configured) order.push_back(&l);
    }
  }
  return order;
}

// List entries carry a leading dot (".rs") and table keys do not. This drops exactly one byte, so
// the argument must not be empty.
std::string strip_dot(const std::string& ext) {
  return ext.substr(1);
}

// Checks the record a lookup gives when nothing matches: no name, no LSP id, no extensions, the
// shared default tokenizer, and a configuration equal to a default-built one. The trace names the
// path in any failure message.
void expect_default(const LanguageInfo& info, std::string_view path) {
  SCOPED_TRACE(std::string(path));
  EXPECT_EQ(info.name, std::nullopt);
  EXPECT_EQ(info.lsp_id, std::nullopt);
  EXPECT_THAT(info.extensions, IsEmpty());
  EXPECT_EQ(info.tokenizer, tokenize::default_tokenizer());
  // ASSERT returns from the helper on failure, so the next line never dereferences a null config.
  ASSERT_NE(info.config, nullptr);
  EXPECT_EQ(*info.config, config::LanguageConfig{});
}

// --- The embedded language list --------------------------------------------

TEST(LanguageList, TextIsTheAdaptedListWithItsHeader) {
  auto text = embedded_language_list_text();
  // The exact size pins the embedded text, so any edit to the list shows up here first.
  EXPECT_EQ(text.size(), 90182u);
  EXPECT_THAT(std::string(text.substr(0, text.find('\n'))), StartsWith("#"));
  // The header is everything before the first YAML document marker, and every one of its lines
  // must start with "#".
  auto header = std::string(text.substr(0, text.find("\n---\n")));
  EXPECT_THAT(header, HasSubstr("Linguist"));
  EXPECT_THAT(header, HasSubstr("languages.yml"));
  std::istringstream lines(header);
  for (std::string line; std::getline(lines, line);) EXPECT_THAT(line, StartsWith("#"));
}

TEST(LanguageList, CountsAndOrder) {
  const auto& languages = load_language_table().languages();
  // The counts below hold only for the embedded list, and changing the list means updating them
  // together.
  ASSERT_EQ(languages.size(), 473u);
  std::vector<std::string> keys;
  for (const auto& l : languages) keys.push_back(l.key);
  EXPECT_EQ(keys.front(), "1C Enterprise");
  EXPECT_EQ(keys[466], "xBase");
  // std::string compares bytes, so the digit-led "1C Enterprise" comes first and the lower-case
  // "xBase" is last in the sorted run of the first 467 keys.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.begin() + 467));  // byte order
  // The last six keys sit outside the sorted run, in exactly this order. Their position decides
  // which of them wins a shared extension.
  EXPECT_THAT(std::vector(keys.begin() + 467, keys.end()),
              ElementsAre("C++", "Reason", "D", "Perl", "Apex", "Prisma"));
  // A set as large as the list means no key appears twice.
  EXPECT_EQ(std::set(keys.begin(), keys.end()).size(), 473u);

  std::size_t with_extensions = 0, entries = 0, grouped = 0;
  std::map<std::string, int> listed;
  std::vector<std::string> without;
  std::set<std::string> display_names;
  for (const auto& l : languages) {
    if (l.extensions.empty()) without.push_back(l.key);
    with_extensions += !l.extensions.empty();
    entries += l.extensions.size();
    for (const auto& e : l.extensions) ++listed[e];
    grouped += l.group.has_value();
    display_names.insert(l.display_name);
  }
  // 464 languages with extensions plus the 9 without (checked below) give all 473.
  EXPECT_EQ(with_extensions, 464u);
  EXPECT_EQ(entries, 1184u);
  // 1184 list entries fold into 1060 distinct extensions, the same number as the table's keys in
  // KeysIncludingThoseWithADotOfTheirOwn. 77 of those extensions are listed by more than one
  // language.
  EXPECT_EQ(listed.size(), 1060u);
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](auto& p) { return p.second > 1; }), 77);
  EXPECT_EQ(grouped, 65u);
  EXPECT_EQ(display_names.size(), 409u);
  EXPECT_THAT(without,
              ElementsAre("Alpine Abuild", "Ant Build System", "Isabelle ROOT", "Maven POM",
                          "Meson", "OpenRC runscript", "Python console", "Solidity", "XCompose"));
}

TEST(LanguageList, OnlyKnownPropertiesAppear) {
  // Every property name the list may use; any other key in any language's mapping fails the test
  // and names the language and the property.
  const std::set<std::string> known = {"type",
                                       "color",
                                       "aliases",
                                       "filenames",
                                       "interpreters",
                                       "tm_scope",
                                       "ace_mode",
                                       "codemirror_mode",
                                       "codemirror_mime_type",
                                       "language_id",
                                       "wrap",
                                       "searchable",
                                       "alias",
                                       "lexer",
                                       "extensions",
                                       "group"};
  // Parses the embedded text directly, not through the table. There must be exactly one document,
  // and each top-level pair is a language name with its property mapping.
  auto documents = parse_languages_yaml(embedded_language_list_text());
  ASSERT_TRUE(documents);
  ASSERT_EQ(documents->size(), 1u);
  for (const auto& language : documents->front()) {
    for (const auto& property : language.second) {
      EXPECT_TRUE(known.contains(property.first.Scalar()))
          << language.first.Scalar() << ": " << property.first.Scalar();
    }
  }
}

TEST(LanguageList, DisplayNamesThatDifferFromTheKey) {
  // Every language whose display name is not its key and is a configured
  // name or "Shell".
  const std::map<std::string, std::vector<std::string>> expected = {
      {"C/C++", {"C", "C++", "OpenCL", "Unified Parallel C"}},
      {"JavaScript", {"JSON", "JSONLD", "JSX", "Ecere Projects"}},
      {"JSON", {"Sublime Text Config"}},
      {"OCaml", {"Reason"}},
      {"Python",
       {"Cython", "Easybuild", "Jupyter Notebook", "NumPy", "Python console", "Python traceback",
        "Sage"}},
      {"CSS", {"Less", "PostCSS", "SCSS", "Sass", "Stylus", "SugarSS"}},
      {"HTML",
       {"Blade", "Closure Templates", "EJS", "HTML+Django", "HTML+ECR", "HTML+EEX", "HTML+ERB",
        "HTML+PHP", "Haml", "Latte", "Marko", "RHTML", "Scaml", "Slim", "Twig"}},
      {"Shell",
       {"Alpine Abuild", "Gentoo Ebuild", "Gentoo Eclass", "OpenRC runscript", "Tcsh", "fish"}},
      {"Haskell", {"C2hs Haskell", "Literate Haskell"}},
      {"Java", {"Java Server Pages"}},
      {"CoffeeScript", {"CSON", "Literate CoffeeScript"}},
      {"Groovy", {"Groovy Server Pages"}},
      {"Agda", {"Literate Agda"}},
  };
  const auto& configs = config::language_config_table();
  std::map<std::string, std::vector<std::string>> got;
  // Collects keys whose display name differs from the key and is either a configured name or
  // "Shell", grouped by display name.
  for (const auto& l : load_language_table().languages()) {
    if (l.display_name == l.key) continue;
    if (configs.contains(l.display_name) || l.display_name == "Shell") {
      got[l.display_name].push_back(l.key);
    }
  }
  // Comparing sizes first rules out extra display names. The lookups with got[name] below would
  // otherwise insert empty rows without complaint.
  ASSERT_EQ(got.size(), expected.size());
  for (const auto& [name, keys] : expected) {
    EXPECT_THAT(got[name], UnorderedElementsAreArray(keys)) << name;
  }
}

TEST(LanguageList, SmallLetterGroupIsANameOfItsOwn) {
  const auto& languages = load_language_table().languages();
  auto eclipse = std::find_if(languages.begin(), languages.end(),
                              [](const Language& l) { return l.key == "ECLiPSe"; });
  ASSERT_NE(eclipse, languages.end());
  // The group is kept as written in lower case, so it stays apart from "Prolog" and its extensions
  // are not merged into Prolog's.
  EXPECT_EQ(eclipse->display_name, "prolog");
  EXPECT_EQ(load_language_table().find("ecl")->name, "prolog");  // after "ECL" in the list
  // ".pro" still resolves to the capitalised "Prolog", so the two names stay separate records.
  EXPECT_EQ(load_language_table().find("pro")->name, "Prolog");
}

// --- The extension table ----------------------------------------------------

TEST(ExtensionTable, KeysIncludingThoseWithADotOfTheirOwn) {
  const auto& table = load_language_table();
  // One key per distinct listed extension (1060, as counted in CountsAndOrder).
  EXPECT_EQ(table.size(), 1060u);
  std::set<std::string> dotted;
  for (const auto& [key, info] : table.map()) {
    if (key.find('.') != std::string::npos) dotted.insert(key);
  }
  // Keys that themselves contain a dot. path_extension returns only what follows the last dot, so
  // path lookups never reach these; "state.tfstate.backup" gets the default.
  EXPECT_THAT(dotted, UnorderedElementsAreArray(split_list(
                          "tfstate.backup, blade.php, rs.in, sh.in, html.hl, cljs.hl, erb.deface, "
                          "haml.deface, app.src, emacs.desktop, yml.mysql, 8xk.txt, 8xp.txt, "
                          "axi.erb, axs.erb, cmake.in, desktop.in, dll.config, eam.fs, model.lkml, "
                          "rest.txt, rst.txt, view.lkml, xml.dist, xsp.metadata")));
  // find takes the key exactly as given, with no case folding: "R" and "rs" are keys, while
  // "lib.RS" gets the default elsewhere.
  for (const char* key : {"rs", "R", "JSON-tmLanguage", "tfstate.backup"}) {
    EXPECT_NE(table.find(key), nullptr) << key;
  }
}

TEST(ExtensionTable, EveryRowOfConfiguredNamesAndShell) {
  // Each data line reads "Name: ext, ext, ..."; blank lines and "#" lines are skipped.
  std::ifstream in(std::string(CORVANE_TESTDATA_DIR) + "/extension_rows.txt");
  ASSERT_TRUE(in) << "missing testdata";
  std::vector<std::pair<std::string, std::vector<std::string>>> expected;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto colon = line.find(": ");
    expected.emplace_back(line.substr(0, colon), split_list(line.substr(colon + 2)));
  }
  ASSERT_EQ(expected.size(), 62u);

  const auto& table = load_language_table();
  // Each display name's extensions as the table maps them, in list order.
  std::map<std::string, std::vector<std::string>> rows;
  // Rebuilds each display name's row from the list in table order. An extension joins a row only
  // when its record carries this language's display name, and only once. Extensions taken over by
  // another name are dropped, and an extension listed by two languages of one name (C and C++ with
  // "h") keeps its first position.
  for (const Language* l : build_order(table)) {
    for (const auto& ext : l->extensions) {
      std::string key = strip_dot(ext);
      const LanguageInfo* info = table.find(key);
      ASSERT_NE(info, nullptr) << key;
      auto& row = rows[*info->name];
      if (*info->name == l->display_name && std::find(row.begin(), row.end(), key) == row.end()) {
        row.push_back(key);
      }
    }
  }
  for (const auto& [name, extensions] : expected) {
    EXPECT_THAT(rows[name], ElementsAreArray(extensions)) << name;
    // Checks each expected extension directly as well, in case a row matched only through its
    // order.
    for (const auto& key : extensions) EXPECT_EQ(table.find(key)->name, name) << key;
  }
}

TEST(ExtensionTable, SharedExtensionsBelongToTheLastConfiguredLanguage) {
  // owner_name is the display name on the record, owner_language the key of the language whose
  // list it carries, and also_listed_by the other keys listing the extension.
  struct Shared {
    const char* extension;
    const char* owner_name;
    const char* owner_language;
    const char* also_listed_by;
  };
  const Shared cases[] = {
      {"h", "C/C++", "C++", "C, Objective-C"},
      {"inc", "C/C++", "C++", "Assembly, HTML, PAWN, PHP, POV-Ray SDL, Pascal, SQL, SourcePawn"},
      {"cl", "C/C++", "OpenCL", "Common Lisp, Cool"},
      {"rs", "Rust", "Rust", "RenderScript"},
      {"ts", "TypeScript", "TypeScript", "XML"},
      {"tsx", "TypeScript", "TypeScript", "XML"},
      {"m", "Objective-C", "Objective-C", "Limbo, M, MUF, Mathematica, Matlab, Mercury"},
      {"mm", "Objective-C++", "Objective-C++", "XML"},
      {"r", "R", "R", "Rebol"},
      {"pl", "Perl", "Perl", "Perl 6, Prolog"},
      {"pm", "Perl", "Perl", "Perl 6, XPM"},
      {"t", "Perl", "Perl", "Perl 6, Terra, Turing"},
      {"d", "D", "D", "DTrace, Makefile"},
      {"md", "Markdown", "Markdown", "GCC Machine Description"},
      {"sql", "SQL", "SQL", "PLSQL, PLpgSQL, SQLPL"},
      {"php", "PHP", "PHP", "Hack"},
      {"cs", "C#", "C#", "Smalltalk"},
      {"v", "Verilog", "Verilog", "Coq"},
      {"re", "OCaml", "Reason", "C++"},
      {"cls", "Visual Basic", "Visual Basic", "OpenEdge ABL, TeX, Apex"},
      {"pro", "Prolog", "Prolog", "IDL, INI, QMake"},
      {"es", "JavaScript", "JavaScript", "Erlang"},
      {"cgi", "Perl", "Perl", "Python, Shell"},
      {"fcgi", "Perl", "Perl", "Lua, PHP, Python, Ruby, Shell"},
      {"spec", "Ruby", "Ruby", "Python, RPM Spec"},
  };
  const auto& table = load_language_table();
  auto order = build_order(table);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    std::string dotted = std::string(".") + c.extension;
    std::vector<const Language*> listing;
    // Every language listing the extension, in table order. The last one is taken as the owner.
    for (const Language* l : order) {
      if (std::find(l->extensions.begin(), l->extensions.end(), dotted) != l->extensions.end()) {
        listing.push_back(l);
      }
    }
    ASSERT_FALSE(listing.empty());
    const Language* owner = listing.back();
    EXPECT_EQ(owner->key, c.owner_language);
    std::vector<std::string> others;
    for (const Language* l : listing) {
      if (l != owner) others.push_back(l->key);
    }
    // The other listers are compared without order, since build_order's grouping reorders them.
    EXPECT_THAT(others, UnorderedElementsAreArray(split_list(c.also_listed_by)));

    const LanguageInfo* info = table.find(c.extension);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name, c.owner_name);
    std::vector<std::string> owner_extensions;
    for (const auto& e : owner->extensions) owner_extensions.push_back(strip_dot(e));
    // The record's extension list is the owner's own list, dots removed, and not a union over
    // every lister. For "re", owned by Reason, it is Reason's list, although the record is named
    // "OCaml".
    EXPECT_EQ(info->extensions, owner_extensions);
  }
}

TEST(ExtensionTable, RecordsCarryTheirLanguagesSettings) {
  const auto& table = load_language_table();
  const auto& configs = config::language_config_table();
  std::set<const tokenize::Tokenizer*> configured_tokenizers;
  for (const auto& [key, info] : table.map()) {
    ASSERT_TRUE(info.name.has_value());
    ASSERT_NE(info.tokenizer, nullptr);
    ASSERT_NE(info.config, nullptr);
    // Configuration is looked up by display name, so C and C++ records (both "C/C++") find the
    // same entry.
    auto found = configs.find(*info.name);
    if (found == configs.end()) {
      EXPECT_EQ(info.tokenizer, tokenize::default_tokenizer()) << key;
      EXPECT_EQ(*info.config, config::LanguageConfig{}) << key;
      EXPECT_EQ(info.lsp_id, std::nullopt) << key;
    } else {
      EXPECT_NE(info.tokenizer, tokenize::default_tokenizer()) << key;
      EXPECT_EQ(*info.config, found->second) << key;
      EXPECT_EQ(info.lsp_id, found->second.lsp_id) << key;
      // The tokenizer's keywords are copied from the configuration, so the counts must agree.
      EXPECT_EQ(info.tokenizer->keywords().size(), found->second.keywords.size()) << key;
      configured_tokenizers.insert(info.tokenizer.get());
    }
  }
  // One tokenizer per configured language that owns at least one extension.
  std::map<std::string, const Language*> owner;
  // Later languages overwrite earlier ones, so each extension maps to its last lister in table
  // order.
  for (const Language* l : build_order(table)) {
    for (const auto& e : l->extensions) owner[strip_dot(e)] = l;
  }
  std::set<const Language*> owning;
  for (const auto& [key, l] : owner) {
    if (l->configured) owning.insert(l);
  }
  // Equal counts mean one tokenizer per owning configured language, not one per display name and
  // not one per extension.
  EXPECT_EQ(configured_tokenizers.size(), owning.size());
  // Languages of one display name still get their own settings and tokenizer.
  EXPECT_NE(table.find("c")->tokenizer, table.find("cpp")->tokenizer);
  EXPECT_NE(table.find("c")->config, table.find("cpp")->config);
  // The two configurations are separate objects with equal contents.
  EXPECT_EQ(*table.find("c")->config, *table.find("cpp")->config);
}

// --- Lookups by path --------------------------------------------------------

TEST(PathExtension, FollowsThePathRules) {
  struct Case {
    std::string path;
    std::optional<std::string> extension;
  };
  // The extension is what follows the last dot of the last path component. Both "/" and "\"
  // separate components, and a drive prefix such as "C:" counts as one too. A trailing "/" or "/."
  // is skipped, while a final ".." gives none. A leading dot alone (".bashrc") is no extension,
  // but "..rs" gives "rs". "notes." has an empty extension rather than none, and case is kept.
  const Case cases[] = {
      {"src/main.rs", "rs"},
      {"lib.RS", "RS"},
      {"a/b.c/d.tar.gz", "gz"},
      {"state.tfstate.backup", "backup"},
      {"notes.", ""},
      {"..rs", "rs"},
      {"C:\\src\\main.py", "py"},
      {"C:main.py", "py"},
      {"dir\\sub/file.go", "go"},
      {"dir/file.go/", "go"},
      {"dir/file.go/.", "go"},
      {"a.b/c", std::nullopt},
      {"Makefile", std::nullopt},
      {".bashrc", std::nullopt},
      {"dir/.bashrc", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"C:\\", std::nullopt},
      {"C:", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"dir/x.rs/..", std::nullopt},
      {"x.\xff", std::nullopt},
      {"x.\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto got = path_extension(c.path);
    // path_extension's optional result is converted so both sides are optional strings, and an
    // empty-but-present result stays distinct from none.
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.extension) << c.path;
  }
}

TEST(LanguageInfoForPath, NamedLanguages) {
  struct Case {
    const char* path;
    const char* name;
    // A null pointer here means the expected value is nullopt.
    const char* lsp_id;  // nullptr: none
  };
  const Case cases[] = {
      {"src/main.rs", "Rust", "rust"},
      {"analysis.R", "R", "r"},
      {"analysis.r", "R", "r"},
      {"include/x.h", "C/C++", "cpp"},
      {"parse.re", "OCaml", "ocaml"},
      {"package.json", "JavaScript", "javascript"},
      {"user.sublime-settings", "JSON", "json"},
      {"run.sh", "Shell", nullptr},
      {"C:\\work\\x.py", "Python", "python"},
      {"lib.ml", "OCaml", "ocaml"},
      {"notebook.ipynb", "Python", "python"},
      {"schema.prisma", "Prisma", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto info = language_info_for_path(c.path);
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.lsp_id, c.lsp_id ? std::optional<std::string>(c.lsp_id) : std::nullopt);
  }
  auto rust = language_info_for_path("src/main.rs");
  // The lookup hands back the table record's tokenizer pointer rather than building a new one.
  EXPECT_EQ(rust.tokenizer, load_language_table().find("rs")->tokenizer);
  EXPECT_NE(rust.tokenizer, tokenize::default_tokenizer());
  EXPECT_TRUE(rust.tokenizer->is_keyword("fn"));

  auto json = language_info_for_path("package.json");
  EXPECT_EQ(json.config->lsp_id, "javascript");
  // ".json" belongs to a language displayed as JavaScript, so the record carries JavaScript's
  // configuration and its 51 keywords.
  EXPECT_EQ(json.config->keywords.size(), 51u);

  auto shell = language_info_for_path("run.sh");
  // "Shell" is a display name without a configuration entry, so it gets the default tokenizer and
  // an empty configuration.
  EXPECT_EQ(shell.tokenizer, tokenize::default_tokenizer());
  EXPECT_EQ(*shell.config, config::LanguageConfig{});
}

TEST(LanguageInfoForPath, UnknownOrMissingExtensionsGiveTheDefault) {
  // Each path fails a different way: an upper-case extension, no dot, a leading dot only, an empty
  // extension, an empty path, a last component that is not a key although a longer dotted key
  // exists, a dot only in a directory name, a ".." component, a rejected byte, an unknown
  // extension, and a bare file name.
  for (const char* path : {"lib.RS", "Makefile", ".bashrc", "notes.", "", "state.tfstate.backup",
                           "a.b/c", "x.unknownext", "dir/..", "x.\xff", "Dockerfile"}) {
    expect_default(language_info_for_path(path), path);
  }
}

TEST(LanguageInfoForPath, CopiesShareTheTokenizerButNotTheList) {
  auto a = language_info_for_path("x.py");
  auto b = language_info_for_path("x.py");
  EXPECT_EQ(a.tokenizer, b.tokenizer);
  EXPECT_EQ(a.config, b.config);
  // The list is Python's own and still contains cgi, fcgi and spec, although other languages own
  // those keys.
  EXPECT_EQ(a.extensions,
            split_list("py, bzl, cgi, fcgi, gyp, gypi, lmi, py3, pyde, pyi, pyp, pyt, "
                       "pyw, rpy, spec, tac, wsgi, xpy"));
  ASSERT_EQ(a.extensions, b.extensions);
  // Different buffers show that each lookup copies the list rather than sharing it.
  EXPECT_NE(a.extensions.data(), b.extensions.data());
  // The listed extensions that other languages took over.
  EXPECT_EQ(language_info_for_path("x.cgi").name, "Perl");
  EXPECT_EQ(language_info_for_path("x.fcgi").name, "Perl");
  EXPECT_EQ(language_info_for_path("x.spec").name, "Ruby");
  // A copy outlives the table entry's reference count changes.
  long before = a.tokenizer.use_count();
  { auto c = a; }
  // The scoped copy's extra reference goes away when it is destroyed, so the count returns to its
  // earlier value.
  EXPECT_EQ(a.tokenizer.use_count(), before);
}

TEST(DefaultLanguageInfo, SharesTheTokenizerButNotTheConfiguration) {
  auto a = default_language_info();
  auto b = default_language_info();
  expect_default(a, "first");
  EXPECT_EQ(a.tokenizer, b.tokenizer);
  // Each call makes a new configuration object, while the tokenizer is the one shared instance.
  EXPECT_NE(a.config, b.config);
}

TEST(LanguageInfoForPath, FirstLookupsFromManyThreadsSeeOneTable) {
  // Each test runs in its own process, so this is the process's first lookup.
  constexpr int kThreads = 8;
  // The latch holds every thread until all eight have arrived, so their first lookups race as
  // closely as possible.
  std::latch start(kThreads);
  std::vector<const LanguageTable*> tables(kThreads);
  std::vector<const tokenize::Tokenizer*> tokenizers(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own slot, and joining before reading the slots makes their
    // values visible to the checks below.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      tokenizers[i] = language_info_for_path("main.go").tokenizer.get();
      tables[i] = &load_language_table();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(tables[i], tables[0]);
    EXPECT_EQ(tokenizers[i], tokenizers[0]);
  }
}

// --- Building from other data -----------------------------------------------

std::expected<LanguageTable, Error> build(std::string_view yaml,
                                          const config::LanguageConfigTable& configs = {}) {
  // Parse errors are passed through unchanged, so each test sees a single error type from either
  // step.
  auto documents = parse_languages_yaml(yaml);
  if (!documents) return std::unexpected(documents.error());
  return build_language_table(*documents, configs);
}

TEST(BuildLanguageTable, EveryConfiguredNameMustBeADisplayName) {
  config::LanguageConfigTable configs;
  // "Known" matches the list, so only the "Nope" entry is reported.
  configs["Known"] = {};
  configs["Nope"].lsp_id = "nope";
  auto table = build("Known:\n  extensions: [\".k\"]\n", configs);
  ASSERT_FALSE(table);
  // The message quotes the unmatched name and its full configuration.
  EXPECT_EQ(table.error().message,
            "the mapping (\"Nope\", LanguageConfig { add_identifier_chars: \"\", "
            "remove_identifier_chars: \"\", keywords: {}, lsp_id: Some(\"nope\"), "
            "disable_pairing_for: {} }) did not match anything");
}

TEST(BuildLanguageTable, TheEmbeddedConfigurationNamesAllMatch) {
  auto documents = parse_languages_yaml(embedded_language_list_text());
  ASSERT_TRUE(documents);
  EXPECT_TRUE(build_language_table(*documents, config::language_config_table()));
}

TEST(BuildLanguageTable, OrderDecidesSharedExtensions) {
  config::LanguageConfigTable configs;
  configs["Mid"] = {};
  configs["Mid"].lsp_id = "mid";
  auto table = build(
      "First:\n  extensions: [\".x\", \".y\"]\n"
      "Mid:\n  extensions: [\".x\"]\n"
      "Last:\n  extensions: [\".x\", \".y\", \".é\"]\n"
      "Child:\n  group: C++\n  extensions: [\".cc\"]\n",
      configs);
  ASSERT_TRUE(table) << table.error().message;
  // "x" is listed by First, Mid and Last. Mid is configured and so is taken after the unconfigured
  // ones.
  EXPECT_EQ(table->find("x")->name, "Mid");   // configured wins although earlier
  EXPECT_EQ(table->find("y")->name, "Last");  // else the last one
  EXPECT_EQ(table->find("x")->lsp_id, "mid");
  EXPECT_NE(table->find("é"), nullptr);  // the whole first character goes
  // A language grouped under C++ is named "C/C++", although the given configurations hold no such
  // entry.
  EXPECT_EQ(table->find("cc")->name, "C/C++");
  // Four keys: x, y, the accented one, and cc.
  EXPECT_EQ(table->size(), 4u);
}

TEST(BuildLanguageTable, BrokenDataIsReported) {
  struct Case {
    std::string yaml;
    std::string problem;
  };
  // Each malformed input must fail with a message containing its phrase. Numeric and null keys
  // both count as non-text names, and an empty "group:" is null.
  const Case cases[] = {
      {"A: [unclosed\n", "not valid YAML"},
      {"", "no document"},
      {"- a\n- b\n", "not a mapping"},
      {"42:\n  extensions: [\".x\"]\n", "name is not a text"},
      {"~:\n  extensions: [\".x\"]\n", "name is not a text"},
      {"A: [1]\n", "properties of A are not a mapping"},
      {"A:\n  group: [X]\n", "group of A is not a text"},
      {"A:\n  group:\n", "group of A is not a text"},
      {"A:\n  extensions: \".x\"\n", "extensions of A are not a list"},
      {"A:\n  extensions: [{a: b}]\n", "an extension of A is not a text"},
      {"A:\n  extensions: [\"\"]\n", "an extension of A is empty"},
  };
  for (const auto& c : cases) {
    auto table = build(c.yaml);
    ASSERT_FALSE(table) << c.yaml;
    EXPECT_THAT(table.error().message, HasSubstr(c.problem)) << c.yaml;
  }
}

TEST(BuildLanguageTable, QuotedNumbersAreTexts) {
  // Quoted scalars stay texts, whether digits or "true".
  auto table = build("\"42\":\n  extensions: [\".1\", \"2\"]\n'true':\n  extensions: [\".t\"]\n");
  ASSERT_TRUE(table) << table.error().message;
  EXPECT_EQ(table->find("1")->name, "42");
  // Build removes the first character whether or not it is a dot, so "2" becomes the empty key and
  // is still stored.
  EXPECT_NE(table->find(""), nullptr);  // "2" loses its only character
  EXPECT_EQ(table->find("t")->name, "true");
}

}  // namespace
}  // namespace languages
