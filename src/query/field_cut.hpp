// Cutting a record line of a W3C log into its fields: fields are separated by
// runs of spaces and tabs; a carriage return is skipped where a field would
// start and kept inside a field. Two ways that give the same fields: a scalar
// loop, and one that classifies 64 bytes at a time with AVX2, chosen at run
// time when the processor has it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantorial::query {

struct FieldCut {
    const char* p;
    std::uint32_t n;
};

enum class CutPath { Scalar, Avx2 };

//! Cuts [b, e) into fields, storing at most `max` of them in `out`. Returns
//! how many fields the line holds, or max + 1 when it holds more than `max`.
//! Reads no byte outside [b, limit) (limit >= e: the bytes after the line that
//! may be read, such as the next lines of the same buffer).
std::size_t CutFields(const char* b, const char* e, const char* limit, FieldCut* out, std::size_t max);

//! The same with the given way (which must be available).
std::size_t CutFieldsWith(CutPath path, const char* b, const char* e, const char* limit, FieldCut* out,
                          std::size_t max);

//! Whether this processor can take `path`.
bool CutPathAvailable(CutPath path);

//! The way CutFields takes: the fastest available one, unless the environment
//! variable VANTORIAL_SCALAR_CUT is set (read once) or ForceCutPath chose one.
CutPath ActiveCutPath();

//! Makes CutFields take `path` (if available) from now on; for tests.
void ForceCutPath(CutPath path);

}  // namespace vantorial::query
