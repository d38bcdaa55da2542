// nuv-lineage-probe: drives the SQL analyzer from the command line for tests and benchmarks,
// until the lineage commands of nuv itself exist. Built with the tests, never installed.
//
//   nuv-lineage-probe relation --dialect D TEXT
//   nuv-lineage-probe column --dialect D TEXT
//   nuv-lineage-probe version --dialect D
//   nuv-lineage-probe digest [PART]...
//   nuv-lineage-probe parse --dialect D [--batch FILE] [--time] [--repeat N]
//   nuv-lineage-probe analyze --dialect D [--table REL=c1,c2]... [--schema FILE] [--batch FILE]
//   nuv-lineage-probe build --dialect D [--repeat N] [--brief] NODES
//   nuv-lineage-probe impact --dialect D NODES --change REL.COLUMN[=KIND]... [--rows REL]... [--observed OBS [--trust]]
//   nuv-lineage-probe missing --dialect D NODES NODE_ID
//   nuv-lineage-probe diff --dialect D BASE CURRENT
//   nuv-lineage-probe render --dialect D --format F [--focus NODE[.COLUMN]]... [--upstream N]
//                     [--downstream N] [--observed OBS [--trust]] [--time] NODES
//   nuv-lineage-probe openlineage --dialect D --namespace NS --job-namespace J --producer URI
//                     --event-time T [--indirect-in-fields] [--run-events] NODES
//   nuv-lineage-probe observed --dialect D [--trust] NODES OBS
//   nuv-lineage-probe nodes --dialect D TARGET_DIR
//
// NODES is a JSON list of {"name","relation","parents","sql","columns","columns_declared","kind",
// "display"} objects ("columns_declared": the columns are declarations, not a catalog's);
// a build that fails writes its error to standard error and exits 1. A document names each node
// by its "display", else by its id. OBS is {"column_edges":[["rel.col","rel.col"]...],
// "row_inputs":[["rel.col","rel"]...]}: observed lineage, which `render --observed`, `impact
// --observed` and `observed` merge into the graph (trusted with --trust). F is json, compact,
// page, graphml, mermaid, dot or dot-columns. `nodes` writes the NODES of a dbt target
// directory (manifest.json, and catalog.json when there is one) as the project loader makes them,
// each displayed by the short name nuv's documents give it.
//
// SQL comes from standard input unless --batch names a JSON list (texts, or {"name","sql"}
// objects). Exit status: 0 done, 1 a name the analyzer refused, 2 a usage error.

#include <nuv_provider_sqlparser/analyze.hpp>
#include <nuv_provider_sqlparser/analyzer.hpp>
#include <nuv_provider_sqlparser/sql/printer.hpp>

#include <nuv_lineage/build/build.hpp>
#include <nuv_lineage/cache/lineage_cache.hpp>
#include <nuv_lineage/diff/diff.hpp>
#include <nuv_lineage/exports/graph_document.hpp>
#include <nuv_lineage/graph/column_graph.hpp>
#include <nuv_lineage/graph/node_kind.hpp>
#include <nuv_lineage/observed/comparison.hpp>
#include <nuv_lineage/openlineage/events.hpp>

#include <nuv_provider_dbt/artifacts/artifacts.hpp>

#include <nuv_state/failure/explain_failure.hpp>

#include <nuv_core/json/reader.hpp>
#include <nuv_core/json/writer.hpp>
#include <nuv_core/lineage/relation_name.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nuv_provider_sqlparser::SqlparserAnalyzer;
using nuv_provider_sqlparser::dialect::SqlDialect;
namespace json = nuv_core::json;
namespace sql_lineage = nuv_sdk::contracts::sql_lineage;

// main prints this text to standard output for --help, while usage_error sends it to standard
// error after the message. It is kept by hand, so a flag added to parse_options shows up here only
// if it is typed in as well.
constexpr std::string_view k_usage =
    "usage: nuv-lineage-probe relation --dialect D TEXT\n"
    "       nuv-lineage-probe column --dialect D TEXT\n"
    "       nuv-lineage-probe version --dialect D\n"
    "       nuv-lineage-probe digest [PART]...\n"
    "       nuv-lineage-probe parse --dialect D [--batch FILE] [--time] [--repeat N]\n"
    "       nuv-lineage-probe analyze --dialect D [--table REL=c1,c2]... [--schema FILE] [--batch FILE]\n"
    "       nuv-lineage-probe build --dialect D [--repeat N] [--brief] NODES\n"
    "       nuv-lineage-probe impact --dialect D NODES --change REL.COLUMN[=KIND]... [--rows REL]... [--observed OBS [--trust]]\n"
    "       nuv-lineage-probe missing --dialect D NODES NODE_ID\n"
    "       nuv-lineage-probe diff --dialect D BASE CURRENT\n"
    "       nuv-lineage-probe render --dialect D --format json|compact|page|graphml|mermaid|dot|dot-columns\n"
    "                         [--focus NODE[.COLUMN]]... [--upstream N] [--downstream N]\n"
    "                         [--observed OBS [--trust]] [--time] NODES\n"
    "       nuv-lineage-probe openlineage --dialect D --namespace NS --job-namespace J --producer URI\n"
    "                         --event-time T [--indirect-in-fields] [--run-events] NODES\n"
    "       nuv-lineage-probe observed --dialect D [--trust] NODES OBS\n"
    "       nuv-lineage-probe nodes --dialect D TARGET_DIR\n";

struct UsageError {
  std::string message;
};

// Returns the exit status as well as printing, so a caller can end with `return usage_error(...)`
// and main passes the 2 on to the shell. Standard output is left alone, which keeps a usage
// message out of piped JSON.
int usage_error(const std::string& message) {
  std::cerr << "nuv-lineage-probe: " << message << "\n" << k_usage;
  return 2;
}

// Holds the flags of all sub-commands together. parse_options fills it without knowing which
// sub-command runs, and each run_ function then checks that the fields it needs are present. An
// empty optional means that the flag was not given.
struct Options {
  std::optional<SqlDialect> dialect;
  std::optional<std::string> batch;
  std::optional<std::string> schema;
  // Raw REL=c1,c2 texts in the order given; load_schema splits them, so a malformed one is
  // reported there and not while the flags are parsed.
  std::vector<std::string> tables;
  // Raw REL.COLUMN[=KIND] texts. They can be split only once an analyzer for the dialect exists,
  // which is why column_change does it later.
  std::vector<std::string> changes;
  std::vector<std::string> rows;
  // Arguments that are not flags, in command-line order. The order carries meaning: `missing`
  // takes NODES then NODE_ID, `diff` takes BASE then CURRENT, and `observed` takes NODES then OBS.
  std::vector<std::string> positional;
  bool time = false;
  bool brief = false;
  // At least 1, which parse_options enforces. run_build relies on it: its loop has to run once for
  // there to be a graph to print.
  int repeat = 1;
  // render, openlineage, observed and impact over observations
  std::optional<std::string> format;
  std::vector<std::string> focus;
  // Stays empty when the flag is absent, which is different from a given 0; run_render hands both
  // limits to the graph focus as they are.
  std::optional<std::uint64_t> upstream;
  std::optional<std::uint64_t> downstream;
  std::optional<std::string> observed;
  bool trust = false;
  std::optional<std::string> dataset_namespace;
  std::optional<std::string> job_namespace;
  std::optional<std::string> producer;
  std::optional<std::string> event_time;
  bool indirect_in_fields = false;
  bool run_events = false;
};

// Accepts plain decimal digits only, so "12" gives 12 while "", "-1", "+3" and " 3" give nothing.
// The limit of 18 digits keeps the largest value at 999999999999999999, well below the 64-bit
// maximum of about 1.8e19, so stoull cannot throw for being out of range.
std::optional<std::uint64_t> hop_count(const std::string& text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(text);
}

// Gives nothing when the file cannot be opened. An empty file is not a failure: it gives an empty
// text, which the callers then hand to the JSON parser.
std::optional<std::string> read_file(const std::string& path) {
  // Binary mode keeps the bytes as they are on platforms that would otherwise translate line ends.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads until end of input, keeping white space and line breaks, since istreambuf_iterator works
// on the raw buffer and skips nothing.
std::string read_stdin() {
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// Flags may come anywhere after the sub-command.
std::optional<std::string> parse_options(int argc, char** argv, Options& options) {
  // Starts at 2 because argv[0] is the program and argv[1] the sub-command, which main has already
  // looked at. The function returns the error message, or nothing when all went well, so an empty
  // result means success.
  for (int index = 2; index < argc; ++index) {
    const std::string_view argument = argv[index];
    // Takes the next argument as the value of the current flag and moves index onto it, so that
    // the loop's own ++index then steps past it. With `--batch f.json` at positions 2 and 3, index
    // goes 2, 3, then 4. The value is taken whatever it looks like, even when it starts with
    // dashes; nothing is returned when the flag is the last argument.
    auto value = [&]() -> std::optional<std::string> {
      if (index + 1 >= argc) return std::nullopt;
      return std::string(argv[++index]);
    };
    if (argument == "--dialect") {
      auto name = value();
      if (!name) return "--dialect needs a value";
      options.dialect = SqlDialect::from_name(*name);
      // An unknown name leaves the optional empty. The message then lists the accepted names from
      // the provider's own table, so the list follows that table without a change here.
      if (!options.dialect) {
        std::string names;
        for (std::string_view known : nuv_provider_sqlparser::dialect::k_dialect_names) {
          if (!names.empty()) names += ", ";
          names += known;
        }
        return "unknown dialect `" + *name + "`; use one of " + names;
      }
    } else if (argument == "--batch") {
      options.batch = value();
      if (!options.batch) return "--batch needs a file";
    } else if (argument == "--schema") {
      options.schema = value();
      if (!options.schema) return "--schema needs a file";
    } else if (argument == "--table") {
      auto table = value();
      if (!table) return "--table needs REL=c1,c2";
      // Repeating this flag adds an entry, as it does for --change, --rows and --focus. A flag
      // that holds a single value keeps the last one given.
      options.tables.push_back(*table);
    } else if (argument == "--change") {
      auto change = value();
      if (!change) return "--change needs REL.COLUMN[=KIND]";
      options.changes.push_back(*change);
    } else if (argument == "--rows") {
      auto relation = value();
      if (!relation) return "--rows needs a relation";
      options.rows.push_back(*relation);
    } else if (argument == "--format") {
      options.format = value();
      if (!options.format) return "--format needs a value";
    } else if (argument == "--focus") {
      auto focus = value();
      if (!focus) return "--focus needs NODE[.COLUMN]";
      options.focus.push_back(*focus);
    } else if (argument == "--upstream" || argument == "--downstream") {
      auto count = value();
      // A missing value and a malformed number both end up as an empty optional, so one message
      // covers the two cases.
      auto hops = count ? hop_count(*count) : std::nullopt;
      if (!hops) return std::string(argument) + " needs a number of hops";
      (argument == "--upstream" ? options.upstream : options.downstream) = *hops;
    } else if (argument == "--observed") {
      options.observed = value();
      if (!options.observed) return "--observed needs a file";
    } else if (argument == "--trust") {
      options.trust = true;
    } else if (argument == "--namespace" || argument == "--job-namespace" || argument == "--producer" ||
               argument == "--event-time") {
      auto text = value();
      if (!text) return std::string(argument) + " needs a value";
      (argument == "--namespace"       ? options.dataset_namespace
       : argument == "--job-namespace" ? options.job_namespace
       : argument == "--producer"      ? options.producer
                                       : options.event_time) = *text;
    } else if (argument == "--indirect-in-fields") {
      options.indirect_in_fields = true;
    } else if (argument == "--run-events") {
      options.run_events = true;
    } else if (argument == "--brief") {
      options.brief = true;
    } else if (argument == "--time") {
      options.time = true;
    } else if (argument == "--repeat") {
      auto count = value();
      if (!count) return "--repeat needs a number";
      // stoi throws both for a text without a leading number and for one too large for an int;
      // catching everything turns either into a usage error instead of ending the process.
      try {
        options.repeat = std::stoi(*count);
      } catch (...) {
        return "--repeat needs a number";
      }
      if (options.repeat < 1) return "--repeat needs a number of at least 1";
    } else if (argument.starts_with("--") && argument.size() > 2) {
      return "unknown option " + std::string(argument);
    } else {
      options.positional.emplace_back(argument);
    }
  }
  return std::nullopt;
}

// One SQL text to work on. The name is empty for standard input and for batch entries that are
// plain texts or carry no text as their name; run_analyze prints it beside the result.
struct BatchItem {
  std::string name;
  std::string sql;
};

// The file's JSON, which has to be a list.
std::optional<json::Value> read_json_list(const std::string& path, std::string& error) {
  auto text = read_file(path);
  if (!text) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  // Text that does not parse and valid JSON of another shape share one message. The check on
  // as_array here is what lets the callers dereference as_array() without testing it again.
  auto value = json::parse(*text);
  if (!value || value->as_array() == nullptr) {
    error = path + " is not a JSON list";
    return std::nullopt;
  }
  return std::move(*value);
}

std::optional<std::vector<BatchItem>> read_batch(const std::string& path, std::string& error) {
  auto value = read_json_list(path, error);
  if (!value) return std::nullopt;
  std::vector<BatchItem> items;
  for (const json::Value& element : *value->as_array()) {
    // A plain text entry is SQL without a name; `continue` keeps it away from the object lookups
    // below. So ["select 1", {"name":"a","sql":"select 2"}] gives the items ("", "select 1") and
    // ("a", "select 2").
    if (const auto* text_value = element.as_string()) {
      items.push_back({"", text_value->str()});
      continue;
    }
    const json::Value* sql = element.find("sql");
    const json::Value* name = element.find("name");
    if (sql == nullptr || sql->as_string() == nullptr) {
      error = path + ": every entry needs a text or a \"sql\" text";
      return std::nullopt;
    }
    // The \"sql\" text is required, but a missing name, or one that is not a text, just becomes
    // the empty name.
    items.push_back({name != nullptr && name->as_string() != nullptr ? name->as_string()->str() : "", sql->as_string()->str()});
  }
  return items;
}

// Gives the SQL texts that parse and analyze work on. An empty vector can be a valid empty batch,
// so failure is told through `ok` and not through the size; `error` is filled in only when `ok` is
// false.
std::vector<BatchItem> inputs(const Options& options, std::string& error, bool& ok) {
  ok = true;
  if (options.batch) {
    auto items = read_batch(*options.batch, error);
    if (!items) {
      ok = false;
      return {};
    }
    return std::move(*items);
  }
  // Standard input is one item however many statements it holds, and empty input still makes one
  // item with an empty text, so one result line is printed for it.
  return {{"", read_stdin()}};
}

int run_relation(const Options& options) {
  if (!options.dialect || options.positional.size() != 1) return usage_error("relation needs --dialect D and one TEXT");
  const SqlparserAnalyzer analyzer(*options.dialect);
  auto relation = analyzer.relation_name(options.positional.front());
  // A name the analyzer refuses is a result of the probe and not a misuse of it, hence status 1
  // without the usage text, unlike the check on the arguments above.
  if (!relation) {
    std::cerr << nuv_sdk::error::to_string(relation.error()) << "\n";
    return 1;
  }
  json::Writer out;
  nuv_core::lineage::write_json(out, *relation);
  std::cout << out.text() << "\n";
  return 0;
}

int run_column(const Options& options) {
  if (!options.dialect || options.positional.size() != 1) return usage_error("column needs --dialect D and one TEXT");
  // column_name hands back a text and not a result that can fail, so this command has no path to
  // status 1 as run_relation does.
  std::cout << SqlparserAnalyzer(*options.dialect).column_name(options.positional.front()) << "\n";
  return 0;
}

int run_version(const Options& options) {
  if (!options.dialect || !options.positional.empty()) return usage_error("version needs --dialect D");
  std::cout << SqlparserAnalyzer(*options.dialect).analyzer_version() << "\n";
  return 0;
}

int run_digest(int argc, char** argv) {
  std::vector<std::string> parts;
  // Reads argv directly because main calls this before any option parsing: each part is taken word
  // for word, so `digest --time x` digests the two parts "--time" and "x". No parts at all is
  // allowed and digests an empty list.
  for (int index = 2; index < argc; ++index) parts.emplace_back(argv[index]);
  std::cout << nuv_provider_sqlparser::analyze::digest_parts(parts) << "\n";
  return 0;
}

// Gives one JSON object per input: {"error":...} when the text does not parse, else
// {"statements":[...]} with each statement printed back as SQL. A parse failure is thus part of
// the output, so a batch goes on after a bad entry and the exit status stays 0.
std::string parse_line(std::string_view text, SqlDialect dialect) {
  auto tree = nuv_provider_sqlparser::analyze::parse_statements(text, dialect);
  json::Writer out;
  out.begin_object();
  if (!tree) {
    out.key("error").string(tree.error().message);
  } else {
    out.key("statements").begin_array();
    // The statements are reached through pointers obtained from `tree`, which therefore has to
    // stay alive until the loop has printed them.
    for (const auto* statement : tree->statements()) {
      out.begin_object();
      out.key("query").boolean(statement->kind == nuv_provider_sqlparser::sql::Kind::Query);
      out.key("sql").string(nuv_provider_sqlparser::sql::print_sql(*statement));
      out.end_object();
    }
    out.end_array();
  }
  out.end_object();
  return out.take();
}

int run_parse(const Options& options) {
  if (!options.dialect || !options.positional.empty()) return usage_error("parse needs --dialect D");
  std::string error;
  bool ok = true;
  const std::vector<BatchItem> items = inputs(options, error, ok);
  if (!ok) return usage_error(error);
  // The results are printed once, before any timing and whatever --repeat says, so output costs do
  // not enter the measurement below.
  for (const BatchItem& item : items) std::cout << parse_line(item.sql, *options.dialect) << "\n";
  // --repeat has an effect here only together with --time. The whole batch is parsed again in each
  // round, and the shortest round is reported because it is the one least disturbed by other load
  // on the machine.
  if (options.time) {
    double best = 0;
    for (int round = 0; round < options.repeat; ++round) {
      const auto start = std::chrono::steady_clock::now();
      for (const BatchItem& item : items) {
        auto tree = nuv_provider_sqlparser::analyze::parse_statements(item.sql, *options.dialect);
        (void)tree;
      }
      const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      // The test for round 0 seeds `best`, which starts at 0 and would otherwise never be beaten.
      // Rounds of 5.1, 4.8 and 5.0 ms leave 5.1, then 4.8, and 4.8 is reported.
      if (round == 0 || elapsed < best) best = elapsed;
    }
    json::Writer out;
    out.begin_object().key("elapsed_ms").number(best).end_object();
    std::cout << out.text() << "\n";
  }
  return 0;
}

// Answers the analyzer's question about which columns a relation has, from the lists given by
// --schema and --table. load_schema fills the map before the analyzer is used.
class MapSchema final : public sql_lineage::SchemaLookup {
 public:
  // Keyed by the text that to_string gives for a relation name. The keys go in as the user wrote
  // them, without passing through the analyzer, so a key has to be spelled exactly like that text
  // to be found.
  std::map<std::string, std::vector<std::string>> columns_by_relation;
  std::optional<std::vector<std::string>> columns(const nuv_core::lineage::RelationName& relation) const override {
    auto found = columns_by_relation.find(nuv_core::lineage::to_string(relation));
    // A relation that is not listed gives nothing, meaning its columns are unknown. A relation
    // listed with no columns gives an empty list instead, and the two must stay distinct.
    if (found == columns_by_relation.end()) return std::nullopt;
    return found->second;
  }
};

// Returns an error message, or nothing on success. The file is read first and the --table flags
// second, and both assign into the same map, so a --table entry replaces the file's list for the
// same relation; it does not add to it.
std::optional<std::string> load_schema(const Options& options, MapSchema& schema) {
  if (options.schema) {
    auto text = read_file(*options.schema);
    if (!text) return "cannot read " + *options.schema;
    auto value = json::parse(*text);
    if (!value || value->as_object() == nullptr) return *options.schema + " is not a JSON object of column lists";
    for (const json::Member& member : value->as_object()->members()) {
      const json::Array* list = member.value.as_array();
      if (list == nullptr) return *options.schema + ": `" + member.key.str() + "` needs a list of column names";
      std::vector<std::string> columns;
      for (const json::Value& column : *list) {
        if (column.as_string() == nullptr) return *options.schema + ": column names are texts";
        columns.push_back(column.as_string()->str());
      }
      schema.columns_by_relation[member.key.str()] = std::move(columns);
    }
  }
  for (const std::string& table : options.tables) {
    const std::size_t equals = table.find('=');
    // Splits at the first `=`. A relation text is required before it, but the part after it may be
    // empty: `t=` records t with an empty column list.
    if (equals == std::string::npos || equals == 0) return "--table needs REL=c1,c2, not `" + table + "`";
    std::vector<std::string> columns;
    std::string_view rest = std::string_view(table).substr(equals + 1);
    // Cuts one name off the front per turn. For "a,b", comma is 1, so "a" is stored and "b"
    // remains; then no comma is found, substr up to npos takes all of "b", and the loop breaks.
    // Names are kept without trimming, so a space after a comma becomes part of the name.
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      columns.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    schema.columns_by_relation[table.substr(0, equals)] = std::move(columns);
  }
  return std::nullopt;
}

int run_analyze(const Options& options) {
  if (!options.dialect || !options.positional.empty()) return usage_error("analyze needs --dialect D");
  MapSchema schema;
  // The schema is loaded before the SQL is read, so a bad --schema or --table is reported without
  // waiting on standard input.
  if (auto error = load_schema(options, schema)) return usage_error(*error);
  std::string error;
  bool ok = true;
  const std::vector<BatchItem> items = inputs(options, error, ok);
  if (!ok) return usage_error(error);
  const SqlparserAnalyzer analyzer(*options.dialect);
  for (const BatchItem& item : items) {
    // One analyzer and one schema serve the whole batch. An entry that fails gets an error object
    // in place of its lineage, so there is one output line per input and the exit status stays 0.
    auto lineage = analyzer.analyze(item.sql, schema);
    json::Writer out;
    if (options.batch) {
      // The writer is left right after the \"lineage\" key, so the value written next, lineage or
      // error object, becomes its value. The object is closed by the matching test on
      // options.batch below; the two tests must stay in step.
      out.begin_object().key("name").string(item.name).key("lineage");
    }
    if (lineage) sql_lineage::write_json(out, *lineage);
    else out.begin_object().key("error").string(nuv_sdk::error::to_string(lineage.error())).end_object();
    if (options.batch) out.end_object();
    std::cout << out.text() << "\n";
  }
  return 0;
}


namespace lineage = nuv_lineage;

std::optional<lineage::graph::NodeKind> node_kind(std::string_view text) {
  // Compares against to_string instead of a list of spellings, so the kinds read here are the ones
  // that write_node and run_nodes print. A kind missing from this list is refused even if
  // to_string knows it.
  for (auto kind : {lineage::graph::NodeKind::Model, lineage::graph::NodeKind::Seed, lineage::graph::NodeKind::Snapshot,
                    lineage::graph::NodeKind::Source}) {
    if (lineage::graph::to_string(kind) == text) return kind;
  }
  return std::nullopt;
}

// All or nothing: a single element that is not a text voids the whole list. An empty JSON list
// gives an empty vector, not a failure. A null pointer is accepted and gives nothing, so the
// result of find can be passed straight in.
std::optional<std::vector<std::string>> text_list(const json::Value* value) {
  if (value == nullptr || value->as_array() == nullptr) return std::nullopt;
  std::vector<std::string> texts;
  for (const json::Value& element : *value->as_array()) {
    if (element.as_string() == nullptr) return std::nullopt;
    texts.push_back(element.as_string()->str());
  }
  return texts;
}

// Node id -> the name a document shows for it.
using Displays = std::map<std::string, std::string, std::less<>>;

// The NODES file: relations read as the analyzer reads them, columns taken as given; each
// "display" text goes into `displays` when it is given.
std::optional<std::vector<lineage::project::LineageNode>> read_nodes(const std::string& path, const SqlparserAnalyzer& analyzer,
                                                                     std::string& error, Displays* displays = nullptr) {
  // The first bad entry ends the reading with a message in `error`, and no partial node list is
  // returned. `displays` may already hold entries by then, so the callers must not use it after a
  // failure.
  auto value = read_json_list(path, error);
  if (!value) return std::nullopt;
  std::vector<lineage::project::LineageNode> nodes;
  for (const json::Value& element : *value->as_array()) {
    const json::Value* name = element.find("name");
    const json::Value* relation_text = element.find("relation");
    if (name == nullptr || name->as_string() == nullptr || relation_text == nullptr || relation_text->as_string() == nullptr) {
      error = path + ": every node needs a \"name\" and a \"relation\" text";
      return std::nullopt;
    }
    // The relation goes through the analyzer so that it takes the form the dialect gives to names
    // in SQL. Columns are not treated this way, so the file has to hold them already in the form
    // the analyzer uses.
    auto relation = analyzer.relation_name(relation_text->as_string()->str());
    if (!relation) {
      error = path + ": " + nuv_sdk::error::to_string(relation.error());
      return std::nullopt;
    }
    lineage::project::LineageNode node{.name = name->as_string()->str(), .relation = std::move(*relation), .parents = {},
                                       .sql = std::nullopt, .columns = std::nullopt};
    // For the optional fields, JSON null counts the same as a missing key. run_nodes depends on
    // this, since it writes null for SQL or columns it does not have.
    if (const json::Value* parents = element.find("parents"); parents != nullptr && !parents->is_null()) {
      auto names = text_list(parents);
      if (!names) {
        error = path + ": `" + node.name + "` needs \"parents\" as a list of texts";
        return std::nullopt;
      }
      node.with_parents(std::move(*names));
    }
    if (const json::Value* sql = element.find("sql"); sql != nullptr && !sql->is_null()) {
      if (sql->as_string() == nullptr) {
        error = path + ": `" + node.name + "` needs \"sql\" as a text";
        return std::nullopt;
      }
      node.sql = sql->as_string()->str();
    }
    if (const json::Value* columns = element.find("columns"); columns != nullptr && !columns->is_null()) {
      // With no \"columns\" the field stays empty, meaning the columns are not known, whereas []
      // records a known list without entries. text_list gives nothing for a malformed list, which
      // is caught right below before it can pass for unknown columns.
      node.columns = text_list(columns);
      if (!node.columns) {
        error = path + ": `" + node.name + "` needs \"columns\" as a list of texts";
        return std::nullopt;
      }
    }
    if (const json::Value* declared = element.find("columns_declared"); declared != nullptr && !declared->is_null()) {
      const std::optional<bool> flag = declared->as_bool();
      if (!flag) {
        error = path + ": `" + node.name + "` needs \"columns_declared\" as true or false";
        return std::nullopt;
      }
      node.columns_declared = *flag;
    }
    if (const json::Value* kind = element.find("kind"); kind != nullptr && !kind->is_null()) {
      auto parsed = kind->as_string() != nullptr ? node_kind(kind->as_string()->str()) : std::nullopt;
      if (!parsed) {
        error = path + ": `" + node.name + "` has an unknown \"kind\"";
        return std::nullopt;
      }
      node.kind = *parsed;
    }
    if (const json::Value* display = element.find("display"); display != nullptr && !display->is_null()) {
      if (display->as_string() == nullptr) {
        error = path + ": `" + node.name + "` needs \"display\" as a text";
        return std::nullopt;
      }
      // The display text is checked even when the caller passes no map, so a file is accepted or
      // refused alike by all the commands. This uses node.name and so has to come before the node
      // is moved into the list.
      if (displays != nullptr) (*displays)[node.name] = display->as_string()->str();
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Reads a NODES file and builds it on a cache of its own; on failure, the exit status (a usage
// error for a bad file, 1 with the error on standard error for a failed build).
std::expected<lineage::build::LineageBuild, int> read_and_build(const std::string& path, const SqlparserAnalyzer& analyzer,
                                                                Displays* displays = nullptr) {
  std::string error;
  auto nodes = read_nodes(path, analyzer, error, displays);
  // usage_error has already printed the message, and its return value 2 becomes the error. Callers
  // then just return built.error() as the exit status and print nothing more.
  if (!nodes) return std::unexpected(usage_error(error));
  // The cache lives only for this call, so builds made through this function start cold; run_build
  // keeps its own cache across rounds instead.
  const lineage::cache::MemoryCache cache;
  auto built = lineage::build::build(*nodes, analyzer, cache);
  if (!built) {
    std::cerr << lineage::build::to_string(built.error()) << "\n";
    return std::unexpected(1);
  }
  return std::move(*built);
}

void write_node(json::Writer& out, const lineage::graph::NodeLineage& node, bool brief) {
  out.begin_object();
  out.key("name").string(node.name);
  out.key("kind").string(lineage::graph::to_string(node.kind));
  out.key("relation");
  nuv_core::lineage::write_json(out, node.relation);
  out.key("columns").string_array(node.columns);
  out.key("parent_relations").begin_array();
  for (const auto& relation : node.parent_relations) nuv_core::lineage::write_json(out, relation);
  out.end_array();
  out.key("opaque").boolean(lineage::graph::is_opaque(node));
  out.key("cache_key");
  if (node.cache_key) out.string(*node.cache_key);
  else out.null();
  // --brief leaves the \"lineage\" key out altogether. Without it the key is written for each node
  // and is null for a node without lineage, so a reader can tell the two cases apart.
  if (!brief) {
    out.key("lineage");
    if (node.lineage) sql_lineage::write_json(out, *node.lineage);
    else out.null();
  }
  out.end_object();
}

int run_build(const Options& options) {
  if (!options.dialect || options.positional.size() != 1) return usage_error("build needs --dialect D and one NODES file");
  const SqlparserAnalyzer analyzer(*options.dialect);
  std::string error;
  auto nodes = read_nodes(options.positional.front(), analyzer, error);
  if (!nodes) return usage_error(error);
  // Shared by all rounds, so later rounds can reuse what the first one stored. With --repeat 2,
  // comparing \"analyzed\" and \"cached\" between the two entries shows how much the second build
  // took from the cache.
  const lineage::cache::MemoryCache cache;
  json::Writer out;
  out.begin_object().key("builds").begin_array();
  std::optional<lineage::build::LineageBuild> last;
  for (int round = 0; round < options.repeat; ++round) {
    // Times the build alone: the NODES file was read and its relations resolved before the loop,
    // and the counters are written after the clock stops.
    const auto start = std::chrono::steady_clock::now();
    auto built = lineage::build::build(*nodes, analyzer, cache);
    const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!built) {
      std::cerr << lineage::build::to_string(built.error()) << "\n";
      return 1;
    }
    out.begin_object();
    out.key("analyzed").unsigned_integer(built->analyzed);
    out.key("cached").unsigned_integer(built->cached);
    out.key("opaque").unsigned_integer(built->opaque);
    out.key("waves").unsigned_integer(built->waves);
    out.key("unmatched_parents").string_array(built->unmatched_parents);
    out.key("elapsed_ms").number(elapsed);
    out.end_object();
    // Moved only after the counters above have been written from `built`. Each round overwrites
    // the one before, so the nodes printed at the end are those of the last build.
    last = std::move(*built);
  }
  out.end_array();
  out.key("nodes").begin_array();
  for (const auto& [id, node] : last->graph.nodes()) write_node(out, node, options.brief);
  out.end_array().end_object();
  // Nothing reaches standard output before this point, so a build that fails in a later round
  // leaves no half-written JSON behind.
  std::cout << out.text() << "\n";
  return 0;
}

// REL.COLUMN[=KIND], split at the last dot before any `=`.
std::optional<lineage::diff::ColumnChange> column_change(std::string_view text, const SqlparserAnalyzer& analyzer,
                                                         std::string& error) {
  // Modified holds when no kind is given. For "db.orders.amount=removed" the text is cut at `=`,
  // the kind becomes Removed, and the last dot of "db.orders.amount" splits it into the relation
  // db.orders and the column amount.
  auto kind_of_change = lineage::diff::ColumnChangeKind::Modified;
  const std::size_t equals = text.find('=');
  if (equals != std::string_view::npos) {
    const std::string_view kind = text.substr(equals + 1);
    bool known = false;
    for (auto candidate : {lineage::diff::ColumnChangeKind::Added, lineage::diff::ColumnChangeKind::Removed,
                           lineage::diff::ColumnChangeKind::Modified}) {
      if (lineage::diff::to_string(candidate) == kind) {
        kind_of_change = candidate;
        known = true;
      }
    }
    if (!known) {
      error = "--change kind is added, removed or modified, not `" + std::string(kind) + "`";
      return std::nullopt;
    }
    text = text.substr(0, equals);
  }
  // The last dot is used because a relation may itself contain dots. A dot in first or last place
  // is refused, so neither the relation nor the column can be empty.
  const std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) {
    error = "--change needs REL.COLUMN[=KIND], not `" + std::string(text) + "`";
    return std::nullopt;
  }
  auto relation = analyzer.relation_name(text.substr(0, dot));
  if (!relation) {
    error = "--change: " + nuv_sdk::error::to_string(relation.error());
    return std::nullopt;
  }
  // The column text is stored as typed and not folded by the analyzer, so it has to be given in
  // the form the graph uses for it.
  return lineage::diff::ColumnChange{{std::move(*relation), std::string(text.substr(dot + 1))}, kind_of_change};
}

using nuv_sdk::contracts::observed_lineage::ObservedLineage;

// "rel.col": the relation as the analyzer reads it, the column after the last dot as given.
std::optional<nuv_core::lineage::ColumnRef> observed_column(std::string_view text, const SqlparserAnalyzer& analyzer) {
  const std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return std::nullopt;
  auto relation = analyzer.relation_name(text.substr(0, dot));
  if (!relation) return std::nullopt;
  return nuv_core::lineage::ColumnRef{std::move(*relation), std::string(text.substr(dot + 1))};
}

// The OBS file: {"column_edges":[["rel.col","rel.col"]...],"row_inputs":[["rel.col","rel"]...]}.
std::optional<ObservedLineage> read_observed(const std::string& path, const SqlparserAnalyzer& analyzer, std::string& error) {
  auto text = read_file(path);
  if (!text) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  auto value = json::parse(*text);
  if (!value || value->as_object() == nullptr) {
    error = path + " is not a JSON object of observed lineage";
    return std::nullopt;
  }
  ObservedLineage observed;
  for (const std::string_view list : {"column_edges", "row_inputs"}) {
    const json::Value* pairs = value->find(list);
    // Either list may be missing or null, so {} is a valid file that observes nothing.
    if (pairs == nullptr || pairs->is_null()) continue;
    // Built before the pairs are read because each failure in this list reports the same text. The
    // wording differs by list: the second half of a pair is a column for column_edges and a
    // relation for row_inputs.
    const std::string problem = path + ": \"" + std::string(list) + "\" needs a list of [\"rel.col\", \"" +
                                (list == "column_edges" ? "rel.col" : "rel") + "\"] pairs";
    if (pairs->as_array() == nullptr) {
      error = problem;
      return std::nullopt;
    }
    for (const json::Value& pair : *pairs->as_array()) {
      auto texts = text_list(&pair);
      // The size is checked before the elements are indexed below; a pair with one or three texts
      // is refused like one that holds something other than texts.
      if (!texts || texts->size() != 2) {
        error = problem;
        return std::nullopt;
      }
      auto source = observed_column((*texts)[0], analyzer);
      if (list == "column_edges") {
        auto target = observed_column((*texts)[1], analyzer);
        if (!source || !target) {
          error = problem;
          return std::nullopt;
        }
        observed.add_column_edge(std::move(*source), std::move(*target));
      } else {
        // The target of a row input is a whole relation, so it is not split at a dot: in
        // ["db.orders.status", "db.report"] the source is the column status of db.orders and the
        // target is the relation db.report.
        auto target = analyzer.relation_name((*texts)[1]);
        if (!source || !target) {
          error = problem;
          return std::nullopt;
        }
        observed.add_row_input(std::move(*source), std::move(*target));
      }
    }
  }
  return observed;
}

int run_impact(const Options& options) {
  if (!options.dialect || options.positional.size() != 1) return usage_error("impact needs --dialect D and one NODES file");
  const SqlparserAnalyzer analyzer(*options.dialect);
  std::vector<lineage::diff::Change> changes;
  std::string error;
  // The changes, and then the observations, are read before the nodes are built, so a mistyped
  // flag is reported without the cost of a build. Column changes come first in the list and row
  // changes after them.
  for (const std::string& text : options.changes) {
    auto change = column_change(text, analyzer, error);
    if (!change) return usage_error(error);
    changes.emplace_back(std::move(*change));
  }
  for (const std::string& text : options.rows) {
    auto relation = analyzer.relation_name(text);
    if (!relation) return usage_error("--rows: " + nuv_sdk::error::to_string(relation.error()));
    changes.emplace_back(lineage::diff::RowsChange{std::move(*relation)});
  }
  std::optional<ObservedLineage> observed;
  if (options.observed) {
    observed = read_observed(*options.observed, analyzer, error);
    if (!observed) return usage_error(error);
  }
  auto built = read_and_build(options.positional.front(), analyzer);
  if (!built) return built.error();
  json::Writer out;
  if (observed) {
    // The stitched graph is a temporary that lasts until the end of this statement, so the impact
    // has to be computed and written within it.
    lineage::graph::write_json(out, built->graph.with_observed(*observed, options.trust).graph.impact(changes));
  } else {
    lineage::graph::write_json(out, built->graph.impact(changes));
  }
  std::cout << out.text() << "\n";
  return 0;
}

int run_missing(const Options& options) {
  if (!options.dialect || options.positional.size() != 2) return usage_error("missing needs --dialect D, a NODES file and a NODE_ID");
  const SqlparserAnalyzer analyzer(*options.dialect);
  auto built = read_and_build(options.positional[0], analyzer);
  if (!built) return built.error();
  json::Writer out;
  out.begin_array();
  // The node id is passed as typed, without the analyzer, since it is an id from the NODES file
  // and not an SQL name.
  for (const auto& missing : built->graph.missing_columns(options.positional[1])) {
    out.begin_object();
    out.key("upstream").string(missing.upstream);
    out.key("column").string(missing.column);
    out.key("renamed_to").string_array(missing.renamed_to);
    out.end_object();
  }
  out.end_array();
  std::cout << out.text() << "\n";
  return 0;
}

int run_diff(const Options& options) {
  if (!options.dialect || options.positional.size() != 2) return usage_error("diff needs --dialect D, a BASE and a CURRENT NODES file");
  const SqlparserAnalyzer analyzer(*options.dialect);
  // Each side on a fresh cache, so neither build borrows the other's analyses.
  auto base = read_and_build(options.positional[0], analyzer);
  if (!base) return base.error();
  auto current = read_and_build(options.positional[1], analyzer);
  if (!current) return current.error();
  // Walks the current side, so a node that exists only in the base produces no output. Nodes
  // without lineage are passed over, as there is nothing on the current side to compare.
  for (const auto& [id, node] : current->graph.nodes()) {
    if (!node.lineage) continue;
    const lineage::graph::NodeLineage* before = base->graph.node(id);
    // An equal cache key is taken to mean that the analysis is unchanged, which saves the
    // comparison. The keys are optionals, so a missing key differs from a present one and the node
    // is then compared.
    if (before != nullptr && before->cache_key == node.cache_key) continue;
    // Null when the node is new or had no lineage in the base; diff is then given the current
    // lineage alone. Otherwise the pointer refers into `base`, which lives until the function
    // returns.
    const sql_lineage::QueryLineage* base_lineage = before != nullptr && before->lineage ? &*before->lineage : nullptr;
    const auto changes = lineage::diff::diff(node.relation, base_lineage, *node.lineage);
    if (changes.empty()) continue;
    json::Writer out;
    out.begin_object().key("node").string(id).key("changes").begin_array();
    for (const auto& change : changes) lineage::diff::write_json(out, change);
    out.end_array().end_object();
    std::cout << out.text() << "\n";
  }
  return 0;
}

// NODE or NODE.COLUMN: a whole node id first, else the part before the last dot as a node.
std::optional<lineage::exports::Endpoint> focus_endpoint(const std::string& text, const lineage::graph::ColumnGraph& graph) {
  // Node ids may contain dots, so the whole text is tried first. With a node model.shop.orders,
  // the text "model.shop.orders" matches at once; "model.shop.orders.amount" does not, and splits
  // at the last dot into that node and the column amount.
  if (graph.node(text) != nullptr) return lineage::exports::Endpoint{text, std::nullopt};
  const std::size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == text.size() || graph.node(text.substr(0, dot)) == nullptr) {
    return std::nullopt;
  }
  return lineage::exports::Endpoint{text.substr(0, dot), text.substr(dot + 1)};
}

int run_render(const Options& options) {
  // A format has to be listed here and handled in the chain below. The final else of that chain
  // takes whatever is left, which is just dot and dot-columns because of this list; a new name
  // without a branch of its own would come out as plain dot.
  static constexpr std::string_view k_formats[] = {"json", "compact", "page", "graphml", "mermaid", "dot", "dot-columns"};
  if (!options.dialect || options.positional.size() != 1 || !options.format) {
    return usage_error("render needs --dialect D, --format F and one NODES file");
  }
  if (std::find(std::begin(k_formats), std::end(k_formats), *options.format) == std::end(k_formats)) {
    return usage_error("--format is json, compact, page, graphml, mermaid, dot or dot-columns, not `" + *options.format + "`");
  }
  if (options.trust && !options.observed) return usage_error("--trust needs --observed");
  const SqlparserAnalyzer analyzer(*options.dialect);
  std::string error;
  std::optional<ObservedLineage> observed;
  if (options.observed) {
    observed = read_observed(*options.observed, analyzer, error);
    if (!observed) return usage_error(error);
  }
  Displays displays;
  auto built = read_and_build(options.positional.front(), analyzer, &displays);
  if (!built) return built.error();
  std::optional<lineage::graph::StitchedGraph> stitched;
  // Holds the merged graph for the rest of the function, because `graph` below may refer into it.
  // Without --observed it stays empty and the graph as built is used.
  if (observed) stitched = built->graph.with_observed(*observed, options.trust);
  const lineage::graph::ColumnGraph& graph = stitched ? stitched->graph : built->graph;

  lineage::exports::GraphFocus focus{.upstream = options.upstream, .downstream = options.downstream, .focus = {}};
  for (const std::string& text : options.focus) {
    // Looked up in the graph that will be rendered, after any observations are merged in, so the
    // focus is checked against the same nodes that the document is made from.
    auto endpoint = focus_endpoint(text, graph);
    if (!endpoint) return usage_error("--focus `" + text + "` names no node nor a column of one");
    focus.focus.push_back(std::move(*endpoint));
  }
  // A node without a \"display\" is shown by its id. The lookup takes a string_view without
  // building a string, which the map allows because its comparator is std::less<>.
  auto name_of = [&displays](std::string_view id) {
    auto found = displays.find(id);
    return found == displays.end() ? std::string(id) : found->second;
  };
  // The clock covers making the document and turning it into text. Reading the files, building the
  // graph and writing the output stay outside it.
  const auto start = std::chrono::steady_clock::now();
  const lineage::exports::GraphDocument document = graph.document(name_of, focus);
  std::string text;
  const std::string_view format = *options.format;
  // The three JSON forms get a line break added here, while the other formats are written exactly
  // as the document returns them.
  if (format == "json") {
    text = document.to_pretty_json() + "\n";
  } else if (format == "compact") {
    document.append_compact_json(text);
    text += '\n';
  } else if (format == "page") {
    document.append_page_json(text);
    text += '\n';
  } else if (format == "graphml") {
    text = document.to_graphml();
  } else if (format == "mermaid") {
    text = document.to_mermaid();
  } else {
    text = document.to_dot(format == "dot-columns");
  }
  const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // Writes by length, so the text goes out unchanged whatever characters it holds.
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (options.time) {
    json::Writer out;
    out.begin_object().key("elapsed_ms").number(elapsed).end_object();
    // Sent to standard error so that standard output holds the document alone and can be piped or
    // compared even with --time.
    std::cerr << out.text() << "\n";
  }
  return 0;
}

int run_openlineage(const Options& options) {
  // The four texts are all required, as each is dereferenced below without another check. The two
  // flags are plain booleans and default to false.
  if (!options.dialect || options.positional.size() != 1 || !options.dataset_namespace || !options.job_namespace ||
      !options.producer || !options.event_time) {
    return usage_error("openlineage needs --dialect D, --namespace, --job-namespace, --producer, --event-time and one NODES file");
  }
  const SqlparserAnalyzer analyzer(*options.dialect);
  auto built = read_and_build(options.positional.front(), analyzer);
  if (!built) return built.error();
  const lineage::openlineage::Options settings{.dataset_namespace = *options.dataset_namespace,
                                               .job_namespace = *options.job_namespace,
                                               .producer_uri = *options.producer,
                                               .event_time = *options.event_time,
                                               .indirect_in_fields = options.indirect_in_fields,
                                               .run_events = options.run_events};
  std::string lines;
  // Collects one event per line and writes them in a single call at the end.
  for (const json::Value& event : lineage::openlineage::events(built->graph, settings)) {
    json::append_value(lines, event, false);
    lines += '\n';
  }
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  return 0;
}

int run_observed(const Options& options) {
  if (!options.dialect || options.positional.size() != 2) return usage_error("observed needs --dialect D, a NODES file and an OBS file");
  const SqlparserAnalyzer analyzer(*options.dialect);
  std::string error;
  auto observed = read_observed(options.positional[1], analyzer, error);
  if (!observed) return usage_error(error);
  auto built = read_and_build(options.positional[0], analyzer);
  if (!built) return built.error();
  const lineage::graph::StitchedGraph stitched = built->graph.with_observed(*observed, options.trust);
  json::Writer out;
  out.begin_object();
  out.key("stitched").string_array(stitched.stitched);
  out.key("trusted").boolean(stitched.trusted);
  out.key("comparison");
  // Compares against the graph as built and not the stitched one, which already has the
  // observations merged in and would no longer show where the two disagree.
  lineage::observed::write_json(out, built->graph.compare_observed(*observed));
  out.end_object();
  std::cout << out.text() << "\n";
  return 0;
}

namespace dbt_artifacts = nuv_provider_dbt::artifacts;

// Gives nothing for the other resource types, such as tests, which keeps them out of the build.
// kept and run_nodes both go through this function, so a type added here enters the output at
// once.
std::optional<lineage::graph::NodeKind> lineage_kind(dbt_artifacts::ResourceType type) {
  switch (type) {
    case dbt_artifacts::ResourceType::Model: return lineage::graph::NodeKind::Model;
    case dbt_artifacts::ResourceType::Seed: return lineage::graph::NodeKind::Seed;
    case dbt_artifacts::ResourceType::Snapshot: return lineage::graph::NodeKind::Snapshot;
    case dbt_artifacts::ResourceType::Source: return lineage::graph::NodeKind::Source;
    default: return std::nullopt;
  }
}

// The nodes that enter the lineage build: models, seeds, snapshots and sources with a relation.
bool kept(const dbt_artifacts::ManifestNode& node) { return lineage_kind(node.resource_type) && node.relation_name; }

// The kept nodes a node reads, looking through what is not kept (ephemeral models) to what that
// reads in turn; ids the manifest lacks stay as they are.
std::set<std::string> lineage_parents(const dbt_artifacts::ManifestNode& node,
                                      const std::map<std::string_view, const dbt_artifacts::ManifestNode*>& by_id) {
  // Works through the ids with an explicit stack. If orders reads an ephemeral model e, and e
  // reads the source s and the seed x, then e is popped and replaced by s and x, which are kept,
  // so the parents of orders are s and x.
  std::vector<std::string_view> stack(node.depends_on_nodes.begin(), node.depends_on_nodes.end());
  std::set<std::string_view> seen;
  std::set<std::string> parents;
  while (!stack.empty()) {
    const std::string_view id = stack.back();
    stack.pop_back();
    // Each id is handled once. This avoids repeated work when two paths lead to the same node, and
    // it makes the loop end even if the dependencies form a circle.
    if (!seen.insert(id).second) continue;
    auto found = by_id.find(id);
    // The test for a missing id must come first, since it guards the dereference in the call to
    // kept.
    if (found == by_id.end() || kept(*found->second)) {
      parents.emplace(id);
      continue;
    }
    stack.insert(stack.end(), found->second->depends_on_nodes.begin(), found->second->depends_on_nodes.end());
  }
  // Being an ordered set, the result holds each parent once and in sorted order, so the JSON does
  // not depend on the order in which the stack was worked through.
  return parents;
}

// The NODES of a target directory: relations checked by the analyzer and written as the manifest
// has them, SQL for SQL models only, the catalog's columns as the loader keeps them (as stored
// where the dialect keeps the case of quoted names) else the declared ones folded to the
// dialect's form of a column name, and the node's short name as its display.
int run_nodes(const Options& options) {
  if (!options.dialect || options.positional.size() != 1) return usage_error("nodes needs --dialect D and one TARGET_DIR");
  const SqlparserAnalyzer analyzer(*options.dialect);
  auto artifacts = dbt_artifacts::Artifacts::load_with(options.positional.front(), dbt_artifacts::ArtifactSource::Json);
  if (!artifacts) {
    std::cerr << dbt_artifacts::to_string(artifacts.error()) << "\n";
    return 1;
  }
  const auto by_id = artifacts->manifest.nodes_by_id();
  json::Writer out(true);
  out.begin_array();
  for (const dbt_artifacts::ManifestNode& node : artifacts->manifest.nodes) {
    if (!kept(node)) continue;
    // The parsed relation is used just for this check and then dropped; the manifest's own text is
    // what gets written. A single refused name ends the command with status 1, before anything is
    // printed to standard output.
    if (auto relation = analyzer.relation_name(*node.relation_name); !relation) {
      std::cerr << node.unique_id << ": " << nuv_sdk::error::to_string(relation.error()) << "\n";
      return 1;
    }
    // The dereference holds because kept has already found a kind for this resource type.
    const auto kind = *lineage_kind(node.resource_type);
    out.begin_object();
    out.key("name").string(node.unique_id);
    out.key("relation").string(*node.relation_name);
    out.key("parents").begin_array();
    for (const std::string& parent : lineage_parents(node, by_id)) out.string(parent);
    out.end_array();
    out.key("sql");
    // A missing language counts as sql. A model in another language, such as Python, gets null, as
    // do seeds, snapshots and sources, and so does an SQL model that has no compiled code.
    const bool sql_model = kind == lineage::graph::NodeKind::Model && node.language.value_or("sql") == "sql";
    if (sql_model && node.compiled_code) out.string(*node.compiled_code);
    else out.null();
    // Null both when the target directory has no catalog and when the catalog does not list this
    // node. Either way the declared columns come next, and if none are declared either,
    // \"columns\" is written as null.
    const std::vector<std::string>* catalog_columns =
        artifacts->catalog ? artifacts->catalog->column_order.find(node.unique_id) : nullptr;
    const std::vector<std::string>* columns = catalog_columns != nullptr ? catalog_columns
                                              : node.columns.empty()      ? nullptr
                                                                          : &node.columns;
    out.key("columns");
    if (columns != nullptr) {
      out.begin_array();
      // Catalog names are kept as stored where the dialect keeps the case of quoted names, as
      // the loader keeps them; declared names are always folded.
      const bool as_stored = columns == catalog_columns && analyzer.dialect().keeps_quoted_case();
      for (const std::string& column : *columns) out.string(as_stored ? column : analyzer.column_name(column));
      out.end_array();
      // Written for declared columns alone. For the catalog's columns the key is left out, and
      // read_nodes then leaves the node's flag at its default.
      if (columns != catalog_columns) out.key("columns_declared").boolean(true);
    } else {
      out.null();
    }
    out.key("kind").string(lineage::graph::to_string(kind));
    out.key("display").string(nuv_state::failure::short_name(node.unique_id));
    out.end_object();
  }
  out.end_array();
  std::cout << out.text() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage_error("a sub-command is needed");
  const std::string_view command = argv[1];
  if (command == "--help" || command == "-h") {
    std::cout << k_usage;
    return 0;
  }
  // Handled before parse_options, because the parts are free text and one starting with dashes
  // would otherwise be taken for a flag or refused as unknown.
  if (command == "digest") return run_digest(argc, argv);
  Options options;
  // Runs before the sub-command is matched, so with both a bad flag and an unknown sub-command it
  // is the flag that gets reported.
  if (auto error = parse_options(argc, argv, options)) return usage_error(*error);
  if (command == "relation") return run_relation(options);
  if (command == "column") return run_column(options);
  if (command == "version") return run_version(options);
  if (command == "parse") return run_parse(options);
  if (command == "analyze") return run_analyze(options);
  if (command == "build") return run_build(options);
  if (command == "impact") return run_impact(options);
  if (command == "missing") return run_missing(options);
  if (command == "diff") return run_diff(options);
  if (command == "render") return run_render(options);
  if (command == "openlineage") return run_openlineage(options);
  if (command == "observed") return run_observed(options);
  if (command == "nodes") return run_nodes(options);
  return usage_error("unknown sub-command `" + std::string(command) + "`");
}
