// The tree behind the JSON item: nodes, the parser, the printer, deep copies
// and freeing. Every walk over a tree is iterative (each node knows its
// parent), so neither a deep text nor a deep tree built by copies can exhaust
// the stack; the parser refuses nesting deeper than kJsonNestingLimit.
//
// A node is one allocation holding the node record followed by its member
// name and its text value, each NUL-terminated and counted (a "\u0000" escape
// puts a NUL inside a text; the printer writes it back as that escape). Names
// and texts never change after a node is made, so adding a member with a name
// always makes a new node.
#pragma once
#ifndef VYN_INTERNAL_NET
#error "this header is internal to vyn_net"
#endif

#include <cstddef>
#include <cstdint>

#include "runtime/types.h"

namespace vynnet {

enum class JsonKind : uint8_t { False, True, Null, Number, String, Array, Object };

struct JsonNode {
    JsonNode* parent;
    JsonNode* next;
    JsonNode* firstChild;
    JsonNode* lastChild;
    uint32_t childCount;
    JsonKind kind;
    // The number twice: the double and its truncation toward zero (saturated
    // at the ends of the 64-bit range, 0 for a NaN). A true read by the parser
    // carries the integer 1 and the double 0.
    double number;
    int64_t integer;
    const char* name; // null when the node is no member
    uint32_t nameLength;
    const char* text; // null unless a string
    uint32_t textLength;
};

// Nesting deeper than this (arrays and objects inside each other) is refused.
constexpr uint32_t kJsonNestingLimit = 1000;

// The truncation of a double toward zero as the node keeps it.
int64_t JsonIntegerView(double value);

// A detached node of the kind with copies of the name and text (either may be
// null); nullptr when memory runs out. The number fields are set by the caller.
JsonNode* JsonNewNode(JsonKind kind, const char* name, size_t nameLength, const char* text,
                      size_t textLength);
JsonNode* JsonNewNumber(const char* name, size_t nameLength, double value);

// Links a detached node after the parent's last child.
void JsonAppendChild(JsonNode* parent, JsonNode* child);

// Frees a detached node and everything below it (null is allowed).
void JsonFreeTree(JsonNode* root);

// A detached deep copy of node and its subtree, the copy named `name` (null:
// no name); nullptr when memory runs out.
JsonNode* JsonCopyTree(const JsonNode* node, const char* name, size_t nameLength);

// Parses text[0..length) up to its first NUL: white space before the value is
// skipped and anything after the first complete value ignored. S_OK with a
// new detached root, E_INVALID_DATA for a text that is not JSON (nesting
// beyond the limit, a string that is not UTF-8 or holds a lone surrogate
// escape included), E_OUTOFMEMORY.
HRESULT JsonParse(const char* text, size_t length, JsonNode** root);

// The node and its subtree as JSON text in a new NUL-terminated malloc block:
// compact, or indented with tabs when formatted is set. Numbers are written as
// the 64-bit integer when it stands for the double, else "%.0f" for other
// integral values below 1e60, "%f" from 1e-6 to 1e9, "%e" otherwise; a NaN or
// an infinity, which JSON cannot write, as null. E_OUTOFMEMORY, or
// E_INVALID_DATA when the text would exceed 4 GiB.
HRESULT JsonPrint(const JsonNode* node, bool formatted, char** text, size_t* length);

// Appends the text form of one number (no terminator); returns its length.
// The buffer needs room for 80 characters.
size_t JsonFormatNumber(double value, int64_t integer, char* buffer);

} // namespace vynnet
