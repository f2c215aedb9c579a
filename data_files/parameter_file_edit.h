#pragma once

// Writing changed values back into a user's own parameter file, keeping
// everything else in it: names, units, comments, Shift-JIS text, line ends.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "data_files/parameter_set.h"

namespace stagesim {

// original with the value of every field where changed differs from
// original's reading (bit for bit) put into that field, in a form that reads
// back to exactly changed's value. Only the number the reader takes from the
// field is replaced: the white space before it, the text after it (a unit) and
// every other byte stay. A model option is written into the line that gives
// it its value; one that no line names gets a line NAME<TAB>UNIT<TAB>VALUE
// after the file's last (whose missing line end is added first), with the
// line end of the file's first line (CR LF when it has none). On failure (a
// line without a value field, a value the field cannot hold, an option line
// that would be past line 99) returns one line naming the line, the field and
// the reason, and leaves rewritten as it was.
std::optional<std::string> edit_parameter_text(std::string_view original,
                                               const ParameterSet& changed, std::string& rewritten);

// Reads source and edits it as edit_parameter_text does. On failure returns
// one line naming source and the reason.
std::optional<std::string> edit_parameter_file(const std::filesystem::path& source,
                                               const ParameterSet& changed, std::string& edited);

// Reads source, edits it as edit_parameter_text does and puts the result in
// place of target as replace_file_bytes does, so source may be target. On
// failure returns one line naming the file and the reason; an earlier target
// is then as it was.
std::optional<std::string> write_edited_parameter_file(const std::filesystem::path& source,
                                                       const ParameterSet& changed,
                                                       const std::filesystem::path& target);

}  // namespace stagesim
