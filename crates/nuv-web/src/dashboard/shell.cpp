// The page shell: the navigation, the project and target line and the newest snapshot; and the
// JSON forms of the small records every document shares.

#include <nuv_web/dashboard/views.hpp>

#include <array>

namespace nuv_web::dashboard {

namespace {

// A row without an href has no page yet, and shell() gives it the status planned unless it is the
// current section. The views point at string literals, so they stay valid for the whole program.
struct NavRow {
  std::string_view key;
  std::string_view label;
  std::optional<std::string_view> href;
  std::optional<std::string_view> note;
};

// The order is the order of the navigation. The size is part of the type: a tenth row doesn't
// compile until the 9 is raised, while a size larger than the list would add blank sections.
constexpr std::array<NavRow, 9> k_navigation{{
    {"home", "Home", "./", std::nullopt},
    {"catalog", "Catalog", "catalog", std::nullopt},
    {"lineage", "Lineage", "lineage", std::nullopt},
    {"state", "State", "state/plan", std::nullopt},
    {"erd", "ERD", std::nullopt, "ERD pages are planned; the ERD module works from the CLI (nuv erd \u2026)"},
    {"usage", "Usage", std::nullopt, std::nullopt},
    {"ci", "CI \u00b7 Impact", std::nullopt, std::nullopt},
    {"agent", "Agent", std::nullopt, std::nullopt},
    {"settings", "Settings", std::nullopt, std::nullopt},
}};

// The section has to equal a key in k_navigation, since shell() joins the two tables by that text.
// A sub-page with an unmatched section never appears.
struct SubPageRow {
  std::string_view section;
  NavItem item;
};

constexpr std::array<SubPageRow, 7> k_sub_pages{{
    {"catalog", {"models", "Models", "catalog"}},
    {"catalog", {"freshness", "Freshness evidence", std::nullopt}},
    {"catalog", {"semantic", "Semantic layer", std::nullopt}},
    {"state", {"plan", "Plan", "state/plan"}},
    {"state", {"runs", "Runs", "state/runs"}},
    {"state", {"history", "History", std::nullopt}},
    {"state", {"policies", "Policies", std::nullopt}},
}};

// An absent text is written as null, so the key before it always gets a value and the JSON stays
// well formed.
void write_optional_view(nuv_core::json::Writer& out, const std::optional<std::string_view>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

}  // namespace

std::string_view to_string(NavStatus status) {
  switch (status) {
    case NavStatus::Current: return "current";
    case NavStatus::Available: return "available";
    case NavStatus::Planned: return "planned";
  }
  // This is reached only by a value outside the enum. With no default case in the switch, a
  // compiler can warn when a new status isn't handled.
  return "planned";
}

// The target comes from the newest run if that recorded one, else from the dashboard's own target,
// else just the environment's name with no kind.
Shell Dashboard::shell(std::string_view section) const {
  Shell shell;
  const Recorded* recorded = this->recorded();
  // The front of the runs is taken as the newest, so this relies on their order. The pointer is
  // null when nothing is recorded or the list is empty.
  const RunRecord* newest = recorded != nullptr && !recorded->runs->empty() ? &recorded->runs->front() : nullptr;
  if (newest != nullptr && newest->target) {
    shell.target.name = *newest->target;
    shell.target.kind = newest->target_kind;
  } else if (target) {
    shell.target.name = target->first;
    shell.target.kind = target->second;
  } else {
    shell.target.name = environment;
  }
  shell.target.recorded = newest != nullptr;
  if (newest != nullptr) shell.snapshot = ShellSnapshot{newest->snapshot, newest->created_at};
  shell.project = project;
  shell.sections.reserve(k_navigation.size());
  for (const NavRow& row : k_navigation) {
    NavSection out{row.key, row.label, NavStatus::Planned, row.href, row.note, {}};
    // Being the current section wins over having an href, so "usage" is current when asked for
    // even though it has no page. A section name that matches no key leaves none current.
    if (row.key == section) {
      out.status = NavStatus::Current;
    } else if (row.href) {
      out.status = NavStatus::Available;
    }
    // The sub-pages keep their table order: "state" gets plan, runs, history and policies, and
    // "lineage" gets none.
    for (const SubPageRow& sub : k_sub_pages) {
      if (sub.section == row.key) out.items.push_back(sub.item);
    }
    shell.sections.push_back(std::move(out));
  }
  return shell;
}

// The text is appended to out, so whatever the caller already put there is kept.
void Shell::write(std::string& out) const {
  nuv_core::json::Writer json;
  json.begin_object();
  json.key("schema_version").unsigned_integer(schema_version);
  json.key("project").string(project);
  json.key("target").begin_object();
  json.key("name").string(target.name);
  json.key("kind");
  // The view made here borrows the target's text and is used up within the call, so nothing is
  // copied.
  write_optional_view(json, target.kind ? std::optional<std::string_view>(*target.kind) : std::nullopt);
  json.key("recorded").boolean(target.recorded);
  json.end_object();
  json.key("snapshot");
  if (snapshot) {
    json.begin_object();
    json.key("id").unsigned_integer(snapshot->id.value);
    json.key("recorded_at");
    nuv_core::state::write_json(json, snapshot->recorded_at);
    json.end_object();
  } else {
    json.null();
  }
  json.key("sections").begin_array();
  for (const NavSection& section : sections) {
    json.begin_object();
    json.key("key").string(section.key);
    json.key("label").string(section.label);
    json.key("status").string(to_string(section.status));
    json.key("href");
    write_optional_view(json, section.href);
    json.key("note");
    write_optional_view(json, section.note);
    // A section without sub-pages leaves the items key out, whereas a missing href or note is
    // written as null. A reader has to allow for both.
    if (!section.items.empty()) {
      json.key("items").begin_array();
      for (const NavItem& item : section.items) {
        json.begin_object();
        json.key("key").string(item.key);
        json.key("label").string(item.label);
        json.key("href");
        write_optional_view(json, item.href);
        json.end_object();
      }
      json.end_array();
    }
    json.end_object();
  }
  json.end_array();
  json.key("mode").string(mode);
  json.key("read_only").boolean(read_only);
  json.end_object();
  out += json.text();
}

// The full form is written as well as the shown one, so what may be seen is decided by whoever
// fills the line; runs_view fills it only when errors are shown.
void write_json(nuv_core::json::Writer& out, const StoreLine& line) {
  out.begin_object().key("shown").string(line.shown).key("full").string(line.full).end_object();
}

void write_json(nuv_core::json::Writer& out, const CommandHint& hint) {
  out.begin_object().key("command").string(hint.command).key("does").string(hint.does).end_object();
}

void write_json(nuv_core::json::Writer& out, const EmptyState& empty) {
  out.begin_object();
  out.key("title").string(empty.title);
  out.key("message").string(empty.message);
  out.key("commands").begin_array();
  for (const CommandHint& hint : empty.commands) write_json(out, hint);
  out.end_array();
  out.end_object();
}

void write_json(nuv_core::json::Writer& out, const Module& module) {
  out.begin_object();
  out.key("name").string(module.name);
  out.key("state").string(to_string(module.state));
  out.key("note");
  write_optional_view(out, module.note ? std::optional<std::string_view>(*module.note) : std::nullopt);
  out.end_object();
}

}  // namespace nuv_web::dashboard
