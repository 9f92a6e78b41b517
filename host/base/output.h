// Everything kalo writes for its user: standard output, checked at every
// write and at the end, the one-line messages on stderr, and the warnings,
// which also go into the JSON document.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace host {

using json = nlohmann::ordered_json;

// Where out() writes: standard output unless a test gives another stream.
void set_output(std::FILE* stream);
// The stream out() writes to.
std::FILE* output_stream();

// Writes to standard output; throws host::failure when the bytes cannot be
// written.
void out(std::string_view text);
void out_bytes(const void* data, std::size_t size);

// Prints one JSON document on stdout, with the warnings given so far. Every
// text in it is made well-formed UTF-8 first, so that producing it never
// fails.
void print_json(json document);

// Flushes and closes standard output; throws host::failure when something
// written before was lost.
void finish_output();
// Whether a write to standard output has failed: nothing more is tried.
bool output_lost();

// One line "kalo: MESSAGE" on stderr, with control characters escaped.
void print_error(std::string_view message);
// One line "kalo: warning: MESSAGE" on stderr, kept for the JSON document.
void warn(const std::string& message);

}  // namespace host
