// What a recognised node error adds beyond its pattern, by subcategory: a sharper headline and
// detail where the inputs support one, the evidence behind it, and the next steps.

#include "failure/context.hpp"
#include "failure/near_names.hpp"

#include <nuv_core/failure/explanation.hpp>

namespace nuv_state::failure {
namespace {

using nuv_core::failure::MissingColumn;
using nuv_sdk::contracts::run_events::NodeRunStatus;

// Limits the lineage commands offered when the finding isn't certain; the evidence text still
// names every missing column.
constexpr std::size_t k_lineage_suggestions = 3;

// A node absent from the run gives false whatever status is asked for, so a false answer doesn't
// mean the node had another status.
bool in_run_with(const Context& context, std::string_view id, NodeRunStatus status) {
  const run_events::NodeSummary* node = context.in_run(id);
  return node != nullptr && node->stats.status == status;
}

Suggestion lineage_suggestion(const Context& context, const MissingColumn& missing) {
  Suggestion suggestion(Text()
                            .plain("See what else reads ")
                            .code(context.label(missing.upstream) + "." + missing.column)
                            .plain(":"));
  suggestion.with_command("nuv lineage impact --column {}.{}=removed", {missing.upstream, missing.column});
  return suggestion;
}

// The one missing column is this run's finding about an upstream whose current build this run
// made, or whose recorded build the plan saw unchanged.
bool missing_column_is_sure(const Context& context) {
  const FailureInput& input = context.input;
  // Several missing columns leave open which one the error is about, and artifacts that aren't
  // from this run may describe other code, so either rules out certainty. The size check also
  // makes front() below valid.
  if (input.missing_columns.size() != 1 || !input.artifacts_from_run) return false;
  const std::string& upstream = input.missing_columns.front().upstream;
  if (in_run_with(context, upstream, NodeRunStatus::Success)) return true;
  const nuv_core::state::NodeState* state = context.recorded(upstream);
  const nuv_core::state::PlanEntry* entry = context.entry(upstream);
  // Without a successful build in this run, the plan's after digest must equal the recorded one,
  // meaning the code the plan saw is the code last built. A missing state, entry or digest counts
  // as not sure.
  return state != nullptr && entry != nullptr && entry->after && *entry->after == state->fingerprint.digest;
}

// Writes the explanation for the certain case: headline, detail, evidence, then suggestions. It
// reads missing_columns.front() unchecked, so call it only after missing_column_is_sure has
// returned true.
void add_sure_missing_column(ExplanationBuilder& builder, const Context& context) {
  const FailureInput& input = context.input;
  const MissingColumn& missing = input.missing_columns.front();
  const std::string reader = context.label(input.subject);
  const std::string upstream = context.label(missing.upstream);
  // A recorded build of the reader is what supports the "no longer" wording: it built once, so the
  // column is taken to have existed. Without one, the texts say only that the column isn't there.
  const nuv_core::state::NodeState* built_before = context.recorded(input.subject);

  builder.headline(Text().plain(built_before != nullptr ? "A column this model reads no longer exists upstream"
                                                        : "A column this model reads doesn't exist upstream"));
  builder.detail(Text()
                     .code(reader)
                     .plain(" reads ")
                     .code(missing.column)
                     .plain(" from ")
                     .code(upstream)
                     .plain(built_before != nullptr ? ", but that model no longer produces it."
                                                    : ", but that model doesn't produce it."));
  Text lineage = Text().plain("Column lineage: ").code(upstream);
  // With customer_id missing and client_id as its one new name, the line goes on " now outputs
  // client_id, not customer_id, from the same input column."
  if (!missing.renamed_to.empty()) {
    lineage.plain(" now outputs ")
        .append(joined_code(missing.renamed_to, ", "))
        .plain(", not ")
        .code(missing.column)
        .plain(", from the same input column.");
  } else {
    lineage.plain(" doesn't output ").code(missing.column).plain(".");
  }
  builder.evidence(evidence_item(EvidenceSource::ColumnLineage, std::move(lineage), true)
                       .with_data(nuv_core::failure::MissingColumns{{input.missing_columns.begin(), input.missing_columns.end()}}));

  const nuv_core::state::PlanEntry* upstream_entry = context.entry(missing.upstream);
  // The entry is dereferenced below only when this is true, so built_for_code_change has to answer
  // false for a null entry.
  const bool upstream_changed = built_for_code_change(upstream_entry);
  if (upstream_changed) {
    Text changed = Text().code(upstream).plain(" changed in this run");
    if (!upstream_entry->changed_components.empty()) {
      changed.plain(" (").append(joined_code(upstream_entry->changed_components, ", ")).plain(")");
    }
    // "Rebuilt first" is claimed only when the run reports the upstream as successful; a changed
    // upstream without that status gets just the first half of the sentence.
    if (in_run_with(context, missing.upstream, NodeRunStatus::Success)) changed.plain(" and was rebuilt first");
    builder.evidence(evidence_item(EvidenceSource::Fingerprint, std::move(changed.plain(".")), false));
  }
  if (built_before != nullptr) {
    Text history = Text().code(reader).plain(" last built fine in run ").code(short_run_id(built_before->run_id));
    // "That change" refers to the evidence item added just above, so the words are used only when
    // that item was written.
    if (upstream_changed) history.plain(", before that change");
    builder.evidence(evidence_item(EvidenceSource::RunHistory, std::move(history.plain(".")), false));
  }
  // A replacement is named only when there is exactly one. With none, or with several such as
  // client_id and buyer_id, naming one would be a guess, so the advice is to restore the column or
  // stop reading it.
  if (missing.renamed_to.size() == 1) {
    builder.suggest(Suggestion(Text()
                                   .plain("Use ")
                                   .code(missing.renamed_to.front())
                                   .plain(" in ")
                                   .code(reader)
                                   .plain(", or restore ")
                                   .code(missing.column)
                                   .plain(" in ")
                                   .code(upstream)
                                   .plain(".")));
  } else {
    builder.suggest(Suggestion(Text()
                                   .plain("Restore ")
                                   .code(missing.column)
                                   .plain(" in ")
                                   .code(upstream)
                                   .plain(", or stop reading it in ")
                                   .code(reader)
                                   .plain(".")));
  }
  builder.suggest(lineage_suggestion(context, missing));
}

// Chooses between a firm explanation and a cautious one. The cautious path leaves headline and
// detail alone, puts all the missing columns into one evidence item and offers a lineage command
// for the first few. An empty list adds nothing.
void add_missing_columns(ExplanationBuilder& builder, const Context& context) {
  const FailureInput& input = context.input;
  if (input.missing_columns.empty()) return;
  if (missing_column_is_sure(context)) {
    add_sure_missing_column(builder, context);
    return;
  }
  // Artifacts that didn't come from the run describe the project at present, which may have been
  // edited since the failure, so the wording says so.
  Text lineage = Text().plain(input.artifacts_from_run ? "Column lineage: " : "Column lineage, as the project is now: ");
  for (std::size_t at = 0; at < input.missing_columns.size(); ++at) {
    const MissingColumn& missing = input.missing_columns[at];
    if (at > 0) lineage.plain("; ");
    lineage.code(context.label(missing.upstream)).plain(" doesn't output ").code(missing.column);
  }
  builder.evidence(evidence_item(EvidenceSource::ColumnLineage, std::move(lineage.plain(".")), false)
                       .with_data(nuv_core::failure::MissingColumns{{input.missing_columns.begin(), input.missing_columns.end()}}));
  for (std::size_t at = 0; at < input.missing_columns.size() && at < k_lineage_suggestions; ++at) {
    builder.suggest(lineage_suggestion(context, input.missing_columns[at]));
  }
}

// Looks among the subject's direct upstreams for one that explains the missing relation: a node in
// the plan with no recorded build, whose status in this run is Error or Skipped. Each match gets
// its own evidence item. Without a run or a plan entry for the subject there is nothing to look
// at.
void add_missing_relations(ExplanationBuilder& builder, const Context& context) {
  const nuv_core::state::PlanEntry* entry = context.entry(context.input.subject);
  if (entry == nullptr || context.input.run == nullptr) return;
  for (const std::string& upstream : entry->depends_on) {
    // A recorded state means the upstream was built at some time, so "never been built" would be
    // false; an upstream outside the plan isn't judged at all.
    if (context.recorded(upstream) != nullptr || context.entry(upstream) == nullptr) continue;
    if (!in_run_with(context, upstream, NodeRunStatus::Error) && !in_run_with(context, upstream, NodeRunStatus::Skipped)) {
      continue;
    }
    builder.evidence(evidence_item(EvidenceSource::RunHistory,
                             Text()
                                 .plain("Upstream ")
                                 .code(context.label(upstream))
                                 .plain(" has never been built, and didn't build in this run."),
                             true));
  }
}

// The detail is set whatever the inputs hold; the rest depends on the undefined calls listed for
// the subject. Exactly one name, from this run's own artifacts, earns a headline, firm evidence
// and a possible spelling suggestion. Several names, or artifacts from another time, give only a
// list, and no names add nothing more.
void add_unknown_macro(ExplanationBuilder& builder, const Context& context) {
  const FailureInput& input = context.input;
  builder.detail(Text().plain(
      "The model calls a macro that isn't defined in this project or its installed packages, so it stopped before "
      "running any SQL. This model changed nothing in the warehouse."));
  std::vector<std::string> names;
  if (context.subject_entry != nullptr) {
    for (const catalogue::UndefinedCall& call : context.subject_entry->undefined_calls) names.push_back(call.name);
  }
  const bool one_name_of_this_run = names.size() == 1 && input.artifacts_from_run;
  if (one_name_of_this_run) {
    builder.headline(Text().plain("The macro ").code(names.front()).plain(" isn't defined"));
    builder.evidence(evidence_item(EvidenceSource::Project, Text().code(names.front()).plain(" isn't among the project's macros."),
                             true)
                         .with_data(nuv_core::failure::UndefinedMacros{names}));
  } else if (!names.empty()) {
    Text text = Text().plain(input.artifacts_from_run ? "The model calls names the project doesn't define as macros: "
                                                      : "As the project is now, the model calls names it doesn't define as macros: ");
    builder.evidence(evidence_item(EvidenceSource::Project, std::move(text.append(joined_code(names, ", ")).plain(".")), false)
                         .with_data(nuv_core::failure::UndefinedMacros{names}));
  }
  if (!one_name_of_this_run) return;
  // near_names takes a contiguous span of views, hence this vector. For a call to dats_spine, an
  // existing macro date_spine is one substitution away and is suggested.
  const std::vector<std::string_view> macros(input.index->names.begin(), input.index->names.end());
  const std::vector<std::string> near = near_names(names.front(), macros);
  if (near.empty()) return;
  builder.suggest(Suggestion(
      Text().plain("Check the name: a macro called ").append(joined_code(near, " or ")).plain(" exists.")));
}

// "A", "A or B", "A, B or C".
Text alternatives(const std::vector<std::string>& names) {
  Text text;
  for (std::size_t at = 0; at < names.size(); ++at) {
    // With three names the separators are ", " before the second and " or " before the last; with
    // two, at + 1 already equals the size at the second, so only " or " is used.
    if (at > 0) text.plain(at + 1 == names.size() ? " or " : ", ");
    text.code(names[at]);
  }
  return text;
}

// Adds suggestions but no evidence, since a similar name proves nothing about what was meant. The
// first needs both the missing name, read from the match, and a project index; the second is added
// either way, so there is advice even when no name is close.
void add_missing_ref(ExplanationBuilder& builder, const Context& context) {
  const catalogue::PatternMatch* match = context.match();
  if (match->about && context.input.index != nullptr) {
    const std::vector<std::string> near = near_names(*match->about, context.lookups.buildable_names());
    if (!near.empty()) {
      builder.suggest(Suggestion(
          Text()
              .plain("Did you mean ")
              .append(alternatives(near))
              .plain(near.size() == 1
                         ? "? The project has a node with a name close to the missing one; that is a guess from the "
                           "names, not evidence of a typo."
                         : "? The project has nodes with names close to the missing one; that is a guess from the "
                           "names, not evidence of a typo.")));
    }
  }
  builder.suggest(Suggestion(Text().plain("Check the names the model refers to against the project's nodes.")));
}

// Sharpens the headline as far as the match and the model's language allow. A Python model with no
// exception name in the match is the one combination that sets nothing, leaving the builder's
// headline as it was.
void add_python_exception(ExplanationBuilder& builder, const Context& context) {
  const bool python_model = context.subject_entry != nullptr && context.subject_entry->language == "python";
  const std::optional<std::string>& exception = context.match()->about;
  if (exception && python_model) {
    builder.headline(Text().plain("The Python model raised ").code(*exception));
  } else if (exception) {
    builder.headline(Text().plain("It raised the Python exception ").code(*exception));
  } else if (!python_model) {
    builder.headline(Text().plain("It raised a Python exception"));
  }
}

}  // namespace

// A symptom without a case here leaves the builder untouched; advice that needs no context is in
// add_symptom_suggestion.
void add_symptom_details(ExplanationBuilder& builder, const Context& context, Symptom symptom) {
  switch (symptom) {
    case Symptom::MissingColumn:
      add_missing_columns(builder, context);
      break;
    case Symptom::MissingRelation:
      add_missing_relations(builder, context);
      break;
    case Symptom::UnknownMacro:
      add_unknown_macro(builder, context);
      break;
    case Symptom::MissingRef:
      add_missing_ref(builder, context);
      break;
    case Symptom::PythonException:
      add_python_exception(builder, context);
      break;
    default:
      break;
  }
}

// Adds fixed advice that depends on the symptom alone. MissingRelation and PythonException have a
// case both here and in add_symptom_details; MissingColumn, UnknownMacro and MissingRef have none
// here, as their suggestions are built above from the names involved.
void add_symptom_suggestion(ExplanationBuilder& builder, Symptom symptom) {
  auto plain = [&builder](std::string_view text) { builder.suggest(Suggestion(Text().plain(text))); };
  switch (symptom) {
    case Symptom::MissingRelation:
      plain("Check the relation's name, and that it was built in this target.");
      break;
    case Symptom::MissingSchema:
      plain("Check the schema's name and the target's database or catalog, and that the role can see it.");
      break;
    case Symptom::MissingFunction:
      plain(
          "Check the function's name and arguments against the warehouse's SQL functions: the query was already "
          "compiled, so it isn't a missing macro.");
      break;
    case Symptom::PermissionDenied:
      plain("Check the grants of the role or user the profile connects as.");
      break;
    case Symptom::TypeMismatch:
      plain("Check the casts and comparisons near the reported line: a value doesn't have the type the query expects there.");
      break;
    case Symptom::ConstraintViolation:
      plain("Find the rows that break the constraint (duplicate keys, or nulls) in the model's inputs.");
      break;
    case Symptom::DependentObjects:
      plain(
          "Another object (e.g. a table with a foreign key to it) depends on this relation, so it can't be replaced: "
          "rebuild or drop that object first.");
      break;
    case Symptom::WarehouseUnavailable:
    case Symptom::ProfileNotFound:
    // These three symptoms share one suggestion. It is built by hand rather than through plain
    // because it carries a command, whose argument list is empty as the text has no placeholders.
    case Symptom::CredentialsMissing: {
      Suggestion doctor(Text().plain("Check the profile, target and credentials NUV and the engine use:"));
      builder.suggest(std::move(doctor.with_command("nuv doctor", {})));
      break;
    }
    case Symptom::PythonException:
      plain("Read the traceback in the full log: it shows where in the model's code the exception was raised.");
      break;
    default:
      break;
  }
}

}  // namespace nuv_state::failure
