/*
 * Carries an identity as a name plus optional parts and renders it as text for a reader. The
 * setters work on an expiring object and move it out as their result, so calls chain on a
 * temporary and the source is spent afterwards.
 */
#include <nuv_core/state/target_identity.hpp>

namespace nuv_core::state {

TargetIdentity TargetIdentity::with_profile(std::optional<std::string> value) && {
  profile = std::move(value);
  return std::move(*this);
}

TargetIdentity TargetIdentity::with_kind(std::optional<std::string> value) && {
  kind = std::move(value);
  return std::move(*this);
}

TargetIdentity TargetIdentity::with_location(std::optional<std::string> value) && {
  location = std::move(value);
  return std::move(*this);
}

TargetIdentity TargetIdentity::with_location_digest(std::optional<std::string> value) && {
  location_digest = std::move(value);
  return std::move(*this);
}

TargetIdentity TargetIdentity::with_database(std::optional<std::string> value) && {
  database = std::move(value);
  return std::move(*this);
}

// Absent parts leave no gap: name "a" with kind "b" and database "c" gives "a (b, c)", and a name
// alone gets no brackets. The location digest is left out of the text.
std::string to_string(const TargetIdentity& identity) {
  std::string text = identity.name;
  bool first = true;
  for (const std::optional<std::string>* part :
       {&identity.profile, &identity.kind, &identity.location, &identity.database}) {
    if (!part->has_value()) continue;
    text += first ? " (" : ", ";
    text += **part;
    first = false;
  }
  if (!first) text += ')';
  return text;
}

}  // namespace nuv_core::state
