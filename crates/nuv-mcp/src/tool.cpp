/*
 * Turns the definitions of tools, resources, resource templates and prompts into the JSON objects
 * a client reads in list replies. Each overload fills a fresh object and returns it, and the
 * prompt overload calls the argument overload for its nested array. Keys are inserted in the order
 * they are to be written, and the server tests compare that text, so moving a line changes the
 * reply.
 */
#include <nuv_mcp/tool.hpp>

namespace nuv_mcp {

using nuv_core::json::Array;
using nuv_core::json::Object;
using nuv_core::json::Value;

Value to_json(const ToolDefinition& definition) {
  Object object;
  object.insert_or_assign("name", definition.name);
  object.insert_or_assign("title", definition.title);
  object.insert_or_assign("description", definition.description);
  object.insert_or_assign("inputSchema", definition.input_schema);
  object.insert_or_assign("annotations", definition.annotations);
  return object;
}

Value to_json(const ResourceDefinition& definition) {
  Object object;
  object.insert_or_assign("uri", definition.uri);
  object.insert_or_assign("name", definition.name);
  object.insert_or_assign("description", definition.description);
  object.insert_or_assign("mimeType", definition.mime_type);
  return object;
}

Value to_json(const ResourceTemplate& definition) {
  Object object;
  object.insert_or_assign("uriTemplate", definition.uri_template);
  object.insert_or_assign("name", definition.name);
  object.insert_or_assign("description", definition.description);
  object.insert_or_assign("mimeType", definition.mime_type);
  return object;
}

Value to_json(const PromptArgument& argument) {
  Object object;
  object.insert_or_assign("name", argument.name);
  object.insert_or_assign("description", argument.description);
  object.insert_or_assign("required", argument.required);
  return object;
}

Value to_json(const PromptDefinition& definition) {
  Object object;
  object.insert_or_assign("name", definition.name);
  object.insert_or_assign("title", definition.title);
  object.insert_or_assign("description", definition.description);
  // A prompt without arguments still gets the key, with an empty array, so a reader need not
  // handle its absence.
  Array arguments;
  arguments.reserve(definition.arguments.size());
  for (const PromptArgument& argument : definition.arguments) arguments.push_back(to_json(argument));
  object.insert_or_assign("arguments", std::move(arguments));
  return object;
}

}  // namespace nuv_mcp
