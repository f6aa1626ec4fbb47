#pragma once
// The renderers that turn one JSON answer into text for people. None prints; `width` is terminal_width's.
#include <cstddef>
#include <string>
#include <vector>

#include "kernel/json.h"

namespace vuo {

// A non-object as indented JSON; an object as aligned "name  value" lines, "id" first, then byte order.
std::string answer_text(const Json& answer);

// Non-empty lines get two leading spaces.
std::string indent_lines(const std::string& text);

// The type column of a field: "whole number", "link to users", "choice: a | b", ...
std::string field_kind_text(const Json& field);

// name, type, required, default, help of each field, laid out for width - 2.
std::string fields_table(const Json& fields, std::size_t width);

// "name - title. help", with the argument table below when the action has arguments.
std::string action_text(const Json& action, std::size_t width);

// A resource, command or job kind in words.
std::string describe_text(const Json& description, std::size_t width);

// The catalogue's resources, one block per group under its title, "Other" last for the rest.
std::string resources_table(const Json& catalog, std::size_t width);

// The hit table and "N found", or Nothing found for "text".
std::string search_hits_table(const Json& answer, const std::string& text, std::size_t width);

// The page's items under the columns, then "N of T shown" (and where the next page starts).
std::string list_table(const Json& page, const std::vector<std::string>& columns, std::size_t width);

// "status NN% message" without trailing white space.
std::string job_progress_line(const Json& job);

}  // namespace vuo
