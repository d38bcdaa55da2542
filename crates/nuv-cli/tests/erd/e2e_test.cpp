// `nuv erd generate` end to end, as a new user meets it: the example shop built and documented by
// the stand-in dbt, then drawn in each format, cut by selection, written to files, and fed to the
// tools that read the diagrams (Graphviz's `dot`, the pinned mermaid parser).

#include <nuv_testing/standin_shop.hpp>

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nuv_core::json::Value;
using nuv_testing::Outcome;
using nuv_testing::read_file;
using nuv_testing::write_file;

// Counts matches that don't overlap, since each search resumes after the whole of the last match:
// `aa` is found once in `aaa`. `part` must not be empty, or the search would find it at the same
// place again and again.
std::size_t count(const std::string& text, std::string_view part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

class ErdE2e : public nuv_testing::StandinShop {
 protected:
  // The shop built and documented, so the catalog gives column types.
  void build_shop() {
    // The order matters: the shop is set up first, then built, then documented. ASSERT_EQ leaves
    // only this helper when it fails, so a test's own later checks still run and may fail as a
    // consequence.
    use_shop();
    ASSERT_EQ(run("dbt build --quiet").status, 0);
    ASSERT_EQ(run("dbt docs generate --quiet").status, 0);
  }

  // Text that doesn't parse records a failure, printed with the text, and yields a default Value,
  // so the helper can still return one where an ASSERT couldn't be used.
  Value json_of(const std::string& text) {
    auto value = nuv_core::json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? std::move(*value) : Value();
  }

  // The `erd` of `nuv --json erd generate {args}`.
  Value erd_json(const std::string& args) {
    // `--json` goes before the subcommand because it belongs to `nuv` itself. It wraps the answer
    // in an envelope whose `result` holds the `erd` beside counts and settings, which is a
    // different thing from `--format json`, whose output is the erd itself.
    const Outcome outcome = run("$NUV --json erd generate " + args);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    const Value envelope = json_of(outcome.out);
    // `erd` points into `envelope`, which dies when the helper returns, so the caller gets a copy.
    // An envelope without `result` or `erd` gives a default Value.
    const Value* erd = envelope.find("result") == nullptr ? nullptr : envelope.find("result")->find("erd");
    return erd == nullptr ? Value() : *erd;
  }

  // A set, so tests compare which entities were drawn and not their order; two entities of the
  // same name would collapse into one. A missing or non-array `entities` gives an empty set, but
  // an entity in the array must have a string `name`.
  static std::set<std::string> entity_names(const Value& erd) {
    std::set<std::string> names;
    if (const Value* entities = erd.find("entities"); entities != nullptr && entities->as_array() != nullptr) {
      for (const Value& entity : *entities->as_array()) names.insert(*entity.find("name")->as_string());
    }
    return names;
  }

  // The pointer leads into `erd`, so the caller has to keep that Value in a variable while using
  // it. The first entity of that name wins, and null means there is none.
  static const Value* entity_named(const Value& erd, std::string_view name) {
    for (const Value& entity : *erd.find("entities")->as_array()) {
      if (*entity.find("name")->as_string() == name) return &entity;
    }
    return nullptr;
  }

  // Copies the texts out, so it can be called on a temporary, as in `diagnostics(erd_json(""))`.
  // The erd must have a `diagnostics` array of strings, even if empty.
  static std::vector<std::string> diagnostics(const Value& erd) {
    std::vector<std::string> texts;
    for (const Value& text : *erd.find("diagnostics")->as_array()) texts.emplace_back(*text.as_string());
    return texts;
  }

  // Whether the pinned mermaid parser reads the file as an erDiagram; skips when it isn't installed.
  void expect_mermaid_er(const fs::path& file) {
    const fs::path checker = source_ / "testing/mermaid-check";
    // Both the node binary and the installed mermaid package are needed. GTEST_SKIP returns from
    // this helper only, not from the test that called it, so tests call it as their last step.
    if (!fs::exists("/usr/bin/node") || !fs::exists(checker / "node_modules/mermaid/package.json")) {
      GTEST_SKIP() << "the mermaid checker is not installed (node, and `npm ci` in testing/mermaid-check)";
    }
    const Outcome checked = run("/usr/bin/node " + (checker / "check.mjs").string() + " --expect er " + file.string());
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  }

  // The SVG `dot` draws from the file; skips when Graphviz isn't installed.
  std::string expect_dot_draws(const fs::path& file) {
    if (!fs::exists("/usr/bin/dot")) {
      ADD_FAILURE() << "Graphviz `dot` is not installed (scripts/install-deps installs graphviz)";
      return "";
    }
    const Outcome drawn = run("dot -Tsvg " + file.string());
    EXPECT_EQ(drawn.status, 0) << drawn.err;
    // `dot` can print a warning and still exit with 0, so an empty standard error is required as
    // well as the status.
    EXPECT_EQ(drawn.err, "");
    return drawn.out;
  }
};

// Checks the split between the two streams: the diagram alone on standard output, and the note
// about unread joins on standard error, so the output can be saved as a Mermaid file as it is.
TEST_F(ErdE2e, DrawsTheTestedRelationshipsAsMermaid) {
  build_shop();
  const Outcome drawn = run("$NUV erd generate");
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  // The shop's adapter is sqlite, which no SQL dialect reads: standard error says the joins weren't
  // used.
  EXPECT_EQ(drawn.err, " WARN joins in the SQL weren't used as evidence: unsupported SQL dialect `sqlite`\n");
  EXPECT_TRUE(drawn.out.starts_with("erDiagram\n")) << drawn.out;
  // The end marks carry the cardinality: `}o--||` is zero or more rows to exactly one, and
  // `}o--o|` is zero or more to zero or one. Only the orders' customer is certain to exist here;
  // the other three parents are optional. The label is the joining column.
  for (const char* line : {"    stg_orders }o--|| stg_customers : \"customer_id\"\n",
                           "    stg_payments }o--o| stg_orders : \"order_id\"\n",
                           "    fct_orders }o--o| dim_customers : \"customer_id\"\n",
                           "    stg_customers }o--o| country_codes : \"country_code\"\n"}) {
    EXPECT_NE(drawn.out.find(line), std::string::npos) << line << drawn.out;
  }
  // Only the diagram: no counts, no diagnostics, and nothing without a relationship.
  EXPECT_EQ(drawn.out.find("customers_snapshot"), std::string::npos);
  // The warning went to standard error above; here it must not have been repeated inside the
  // diagram.
  EXPECT_EQ(drawn.out.find("joins in the SQL"), std::string::npos);
  write_file(dir_ / "erd.mmd", drawn.out);
  expect_mermaid_er(dir_ / "erd.mmd");
}

// Without relationships (no test relates two models, and the sqlite adapter's joins aren't read)
// the diagram is empty but for its header, and standard error says what --all would draw.
TEST_F(ErdE2e, AnEmptyDiagramPointsToAll) {
  build_shop();
  // The pattern takes a `- relationships:` item together with the lines after it that are indented
  // by 14 spaces or more, which are its arguments, and puts back the one newline it started with.
  // The next test in the list is indented less, so it stays. The glob is relative to the project
  // directory the commands run in.
  const std::string strip =
      "import glob, re\n"
      "for path in glob.glob('models/**/*.yml', recursive=True):\n"
      "    text = open(path).read()\n"
      "    text = re.sub(r'\\n *- relationships:\\n( {14,}.*\\n)*', '\\n', text)\n"
      "    open(path, 'w').write(text)\n";
  write_file(dir_ / "strip.py", strip);
  // The diagram is drawn from the manifest, not from the YAML, so the project is parsed again
  // after the edit; without that the old relationships would still be drawn.
  ASSERT_EQ(run("/usr/bin/python3 " + (dir_ / "strip.py").string() + " && dbt parse --quiet").status, 0);
  // Makes sure the pattern matched. If the YAML's indentation changed and nothing was stripped,
  // this fails here instead of at a puzzling diagram further down.
  ASSERT_EQ(read_file(dir_ / "work/models/staging/staging.yml").find("relationships"), std::string::npos);
  const Outcome drawn = run("$NUV erd generate");
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  EXPECT_EQ(drawn.out, "erDiagram\n");
  EXPECT_EQ(drawn.err,
            " WARN joins in the SQL weren't used as evidence: unsupported SQL dialect `sqlite`\n"
            " WARN the diagram is empty: no relationship was found in the project's tests, constraints or joins; "
            "`--all` draws the entities without relationships\n");
  // With `--all` the entities appear, and the hint about an empty diagram is gone from standard
  // error while the note about joins stays.
  const Outcome all = run("$NUV erd generate --all");
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_NE(all.out.find("stg_orders"), std::string::npos) << all.out;
  EXPECT_EQ(all.err, " WARN joins in the SQL weren't used as evidence: unsupported SQL dialect `sqlite`\n");
}

// Follows the `basis` of a key: `declared` for the one from fct_orders' configuration, `tested`
// for the one that stg_customers' tests prove.
TEST_F(ErdE2e, KeysFromConfigAndTests) {
  build_shop();
  // `--all` is needed for customers_snapshot, which has no relationship and would otherwise be
  // left out.
  const Value erd = erd_json("--all");
  const Value* fct_orders = entity_named(erd, "fct_orders");
  ASSERT_NE(fct_orders, nullptr);
  const Value* key = fct_orders->find("primary_key");
  ASSERT_TRUE(key != nullptr && key->is_object());
  EXPECT_EQ(nuv_core::json::to_compact(*key->find("columns")), R"(["order_id"])");
  EXPECT_EQ(*key->find("basis")->as_string(), "declared");
  // A snapshot keeps a row per version of each key: its unique_key is no primary key.
  const Value* snapshot = entity_named(erd, "customers_snapshot");
  ASSERT_NE(snapshot, nullptr);
  // The member is present with a null value, rather than missing, when an entity has no primary
  // key.
  EXPECT_TRUE(snapshot->find("primary_key")->is_null());
  EXPECT_EQ(*snapshot->find("kind")->as_string(), "snapshot");
  EXPECT_EQ(*entity_named(erd, "stg_customers")->find("primary_key")->find("basis")->as_string(), "tested");
}

TEST_F(ErdE2e, DotAndJsonFormats) {
  build_shop();
  const Outcome dot = run("$NUV erd generate --format dot");
  ASSERT_EQ(dot.status, 0) << dot.err;
  write_file(dir_ / "erd.dot", dot.out);
  const std::string svg = expect_dot_draws(dir_ / "erd.dot");
  // Graphviz marks each drawn node and edge with such a class, so the counts are those of entities
  // and relationships: the six related entities and the four tested relationships.
  EXPECT_EQ(count(svg, "class=\"node\""), 6u);
  EXPECT_EQ(count(svg, "class=\"edge\""), 4u);

  const Outcome json = run("$NUV erd generate --format json");
  ASSERT_EQ(json.status, 0) << json.err;
  // The JSON ends at its closing brace, without a trailing newline.
  EXPECT_TRUE(json.out.ends_with("}")) << json.out;
  const Value erd = json_of(json.out);
  // Comparing the compact text also fixes the type: the number prints as 1, while a string would
  // print with quotes.
  EXPECT_EQ(nuv_core::json::to_compact(*erd.find("schema_version")), "1");
  EXPECT_EQ(erd.find("relationships")->as_array()->size(), 4u);
}

TEST_F(ErdE2e, Selection) {
  build_shop();
  EXPECT_EQ(entity_names(erd_json("")), (std::set<std::string>{"country_codes", "dim_customers", "fct_orders",
                                                                 "stg_customers", "stg_orders", "stg_payments"}));
  EXPECT_TRUE(entity_names(erd_json("--all")).contains("customers_snapshot"));
  // By default a selection takes in direct neighbours on both sides: stg_customers, which the
  // orders refer to, and stg_payments, which refer to the orders. country_codes is two steps away,
  // through stg_customers, and stays out.
  EXPECT_EQ(entity_names(erd_json("--select stg_orders")),
            (std::set<std::string>{"stg_customers", "stg_orders", "stg_payments"}));
  // Depth 0 keeps the selected entity alone, and relationships whose other end was left out go
  // with it.
  const Value alone = erd_json("--select stg_orders --depth 0");
  EXPECT_EQ(entity_names(alone), (std::set<std::string>{"stg_orders"}));
  EXPECT_TRUE(alone.find("relationships")->as_array()->empty());
  // A selection keeps entities without relationships.
  EXPECT_EQ(entity_names(erd_json("--select customers_snapshot --select snapshot.shop.customers_snapshot")),
            (std::set<std::string>{"customers_snapshot"}));

  // One unknown name fails the whole command, though stg_orders exists: status 2 and no partial
  // diagram. Of the two unknown names only the first, `nosuch`, is reported.
  const Outcome unknown = run("$NUV erd generate --select stg_orders --select nosuch --select other");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "error[NUV-E0203]: no model, seed, snapshot or source is called `nosuch`\n");
}

TEST_F(ErdE2e, WithoutGenerateIsNotImplemented) {
  // No subcommand, another subcommand, and an option without a subcommand must all get the same
  // answer with status 3. The shop isn't built, so the answer can't depend on a project's
  // artifacts.
  for (const char* line : {"$NUV erd", "$NUV erd show --select x", "$NUV erd --format dot"}) {
    SCOPED_TRACE(line);
    const Outcome outcome = run(line);
    EXPECT_EQ(outcome.status, 3);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              "error[NUV-E0003]: `nuv erd` is not implemented yet\n"
              "  hint: planned for M3 ERD & Usage (v0.3.0); see docs/ROADMAP.md\n");
  }
}

TEST_F(ErdE2e, MissingArtifacts) {
  // Nothing is built first: the directory has no manifest.json, and the error names the path it
  // tried and the commands that would create it.
  const Outcome outcome = run("$NUV erd generate --target-dir nowhere");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err,
            "error[NUV-E0201]: cannot read `nowhere/manifest.json`: no manifest.json and no dbt "
            "Information Schema\n"
            "  hint: run `dbt parse` or `dbt compile` (and `dbt docs generate` for column types) first.\n");
}

TEST_F(ErdE2e, OutputFiles) {
  build_shop();
  const Outcome missing = run("$NUV erd generate --output-file nowhere/erd.mmd");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "error[NUV-E0001]: cannot write `nowhere/erd.mmd`: No such file or directory\n");
  // The missing parent directory is reported, not created.
  EXPECT_FALSE(fs::exists(dir_ / "work/nowhere"));

  // The same diagram printed and written: the file must hold byte for byte what standard output
  // gets without `--output-file`.
  const Outcome printed = run("$NUV erd generate --format dot");
  const Outcome written = run("$NUV erd generate --format dot --output-file erd.dot");
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(read_file(dir_ / "work/erd.dot"), printed.out);
  // Once the diagram goes to a file, standard output carries a summary instead. The counts by
  // basis add up to the total, 0 + 4 + 0 + 0 = 4, and the note about joins is part of the summary.
  EXPECT_EQ(written.out,
            "Entity-relationship diagram\n\n"
            "artifacts: target\n"
            "diagram: 6 entities, 4 relationships (0 declared, 4 tested, 0 joined in SQL, 0 inferred)\n\n"
            "file: erd.dot\n\n"
            "warning: joins in the SQL weren't used as evidence: unsupported SQL dialect `sqlite`\n");

  const Outcome json = run("$NUV --json erd generate --format json --output-file erd.json");
  ASSERT_EQ(json.status, 0) << json.err;
  const std::string file = read_file(dir_ / "work/erd.json");
  EXPECT_TRUE(file.ends_with("}"));
  // Copies `result` out, because the Value that json_of returns is gone at the end of this
  // statement.
  const Value result = *json_of(json.out).find("result");
  EXPECT_EQ(*result.find("output_file")->as_string(), "erd.json");
  EXPECT_EQ(*result.find("rendered")->as_string(), file);
  std::vector<std::string> keys;
  // Kept as a vector, so the comparison fixes the order of the members as well as their names.
  for (const auto& member : *result.as_object()) keys.emplace_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"target_dir", "format", "entities", "relationships", "declared", "tested",
                                            "joined", "inferred", "output_file", "rendered", "erd"}));
  // Without `--output-file` the member is left out altogether, not set to null.
  EXPECT_EQ(json_of(run("$NUV --json erd generate").out).find("result")->find("output_file"), nullptr);

  // On Linux /dev/full opens normally and refuses each write with ENOSPC, so this reaches the
  // failure of writing, where the missing directory above failed at opening. Through the shell's
  // redirection below, the command knows no path, and the message names none.
  const Outcome full = run("$NUV erd generate --output-file /dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "error[NUV-E0001]: cannot write `/dev/full`: No space left on device\n");
  const Outcome full_stdout = run("$NUV erd generate >/dev/full");
  EXPECT_EQ(full_stdout.status, 1);
  EXPECT_EQ(full_stdout.err, "error[NUV-E0001]: No space left on device\n");
}

TEST_F(ErdE2e, DrawnWithoutJoinsWhenTheProjectCantBeLoadedForLineage) {
  build_shop();
  // The shop's adapter is sqlite, which no SQL dialect reads.
  const Outcome drawn = run("$NUV erd generate");
  EXPECT_EQ(drawn.status, 0);
  EXPECT_TRUE(drawn.out.starts_with("erDiagram\n"));
  // The same note that a person reads on standard error is among the erd's diagnostics, without
  // the ` WARN ` prefix.
  const std::vector<std::string> notes = diagnostics(erd_json(""));
  EXPECT_NE(std::find(notes.begin(), notes.end(),
                      "joins in the SQL weren't used as evidence: unsupported SQL dialect `sqlite`"),
            notes.end());
  // erd_json also expects status 0, so an unknown dialect costs only the joins and doesn't fail
  // the command.
  const std::vector<std::string> bogus = diagnostics(erd_json("--dialect bogus"));
  EXPECT_NE(std::find(bogus.begin(), bogus.end(),
                      "joins in the SQL weren't used as evidence: unsupported SQL dialect `bogus`"),
            bogus.end());
}

TEST_F(ErdE2e, JoinsOfTheCompiledSql) {
  build_shop();
  // Naming a dialect overrides the sqlite one that can't be read, so the joins count as evidence
  // and no diagnostic remains.
  const Value erd = erd_json("--dialect generic");
  EXPECT_TRUE(diagnostics(erd).empty());
  std::vector<std::string> joined;
  for (const Value& relationship : *erd.find("relationships")->as_array()) {
    // One line per relationship, such as `a -> b tested [...]`, lets a single search check both
    // ends, the basis and the evidence, and lets a failure print the whole list.
    joined.push_back(fmt::format("{} -> {} {} {}", *relationship.find("from")->as_string(),
                                 *relationship.find("to")->as_string(), *relationship.find("basis")->as_string(),
                                 nuv_core::json::to_compact(*relationship.find("evidence"))));
  }
  // A join that a test also states adds its evidence to the tested relationship.
  EXPECT_NE(std::find(joined.begin(), joined.end(),
                      "model.shop.fct_orders -> model.shop.stg_customers joined [\"joined in model.shop.dim_customers\"]"),
            joined.end())
      << fmt::format("{}", fmt::join(joined, "\n"));
  // The basis stays `tested` although a join was found too; the join is listed before the test in
  // the evidence and names the model whose SQL holds it.
  EXPECT_NE(std::find(joined.begin(), joined.end(),
                      "model.shop.stg_payments -> model.shop.stg_orders tested [\"joined in model.shop.fct_orders\","
                      "\"test.shop.relationships_stg_payments_order_id__order_id__ref_stg_orders_.bdd3b50ad9\"]"),
            joined.end())
      << fmt::format("{}", fmt::join(joined, "\n"));
  const Outcome drawn = run("$NUV erd generate --dialect generic --output-file erd.mmd");
  EXPECT_EQ(drawn.status, 0);
  // Five relationships where the tests alone gave four: the join between fct_orders and
  // stg_customers is new, while joins along a tested relationship add no second line. The summary
  // ends without a warning.
  EXPECT_EQ(drawn.out,
            "Entity-relationship diagram\n\n"
            "artifacts: target\n"
            "diagram: 6 entities, 5 relationships (0 declared, 4 tested, 1 joined in SQL, 0 inferred)\n\n"
            "file: erd.mmd\n");
}

// Entity names that are DOT keywords and a column holding ESC and `<`.
TEST_F(ErdE2e, AwkwardNamesDrawAndPrintNoEscapes) {
  build_shop();
  const std::string rename =
      "import json, sys\n"
      "for name in ('manifest.json', 'catalog.json'):\n"
      "    path = 'target/' + name\n"
      "    text = open(path).read()\n"
      "    text = text.replace('stg_orders', 'node').replace('dim_customers', 'Graph')\n"
      "    text = text.replace('\"email\"', '\"e\\\\u001bmail<b>\"')\n"
      "    open(path, 'w').write(text)\n";
  write_file(dir_ / "rename.py", rename);
  ASSERT_EQ(run("/usr/bin/python3 " + (dir_ / "rename.py").string()).status, 0);
  // Makes sure the column was renamed and that the escape reached the file as JSON text, or the
  // checks for ESC below would pass without testing anything.
  ASSERT_NE(read_file(dir_ / "work/target/manifest.json").find("e\\u001bmail<b>"), std::string::npos);

  const Outcome dot = run("$NUV erd generate --all --format dot");
  ASSERT_EQ(dot.status, 0) << dot.err;
  write_file(dir_ / "erd.dot", dot.out);
  const std::string svg = expect_dot_draws(dir_ / "erd.dot");
  EXPECT_EQ(count(svg, "class=\"node\""), 11u);
  // The names must appear whole as label text. Unquoted in DOT, `node` would start a
  // default-attribute statement and draw no entity.
  EXPECT_NE(svg.find(">node<"), std::string::npos);
  EXPECT_NE(svg.find(">Graph<"), std::string::npos);
  for (const char* format : {"mermaid", "dot", "json"}) {
    SCOPED_TRACE(format);
    const Outcome drawn = run(std::string("$NUV erd generate --all --format ") + format);
    EXPECT_EQ(drawn.status, 0);
    // A raw ESC would be acted on by a terminal that prints the diagram, so none may be left in
    // any of the formats.
    EXPECT_EQ(drawn.out.find('\x1b'), std::string::npos);
  }
  const Outcome mermaid = run("$NUV erd generate --all");
  write_file(dir_ / "erd.mmd", mermaid.out);
  expect_mermaid_er(dir_ / "erd.mmd");
}

// A name that holds a Mermaid directive draws as text: the diagram sets no configuration.
TEST_F(ErdE2e, NamesSetNoMermaidConfiguration) {
  build_shop();
  // The new name holds neither a double quote nor a backslash, so the artifacts remain valid JSON
  // after a plain text replacement.
  const std::string rename =
      "for name in ('manifest.json', 'catalog.json'):\n"
      "    path = 'target/' + name\n"
      "    text = open(path).read()\n"
      "    text = text.replace('customer_id', \"cust%%{init: {'theme':'dark','themeCSS':'x'}}%%\")\n"
      "    open(path, 'w').write(text)\n";
  write_file(dir_ / "rename.py", rename);
  ASSERT_EQ(run("/usr/bin/python3 " + (dir_ / "rename.py").string()).status, 0);
  const Outcome mermaid = run("$NUV erd generate --all");
  ASSERT_EQ(mermaid.status, 0) << mermaid.err;
  // A percent sign is written as `#37;`, Mermaid's code for character 37, so `cust%%{init` becomes
  // `cust#37;#37;{init`. Since `%%` starts both directives and comments in Mermaid, none may
  // remain anywhere in the diagram.
  EXPECT_NE(mermaid.out.find("cust#37;#37;{init"), std::string::npos) << mermaid.out;
  EXPECT_EQ(mermaid.out.find("%%"), std::string::npos) << mermaid.out;
  write_file(dir_ / "erd.mmd", mermaid.out);
  const fs::path checker = source_ / "testing/mermaid-check";
  if (!fs::exists("/usr/bin/node") || !fs::exists(checker / "node_modules/mermaid/package.json")) {
    GTEST_SKIP() << "the mermaid checker is not installed (node, and `npm ci` in testing/mermaid-check)";
  }
  // The command of expect_mermaid_er with `--no-config` added, which is why the check for an
  // installed parser is repeated here.
  const Outcome checked =
      run("/usr/bin/node " + (checker / "check.mjs").string() + " --expect er --no-config " + (dir_ / "erd.mmd").string());
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

}  // namespace
