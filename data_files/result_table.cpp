#include "data_files/result_table.h"

#include <cerrno>
#include <cstring>

#include "data_files/file_io.h"

namespace stagesim {
namespace {
constexpr std::size_t WRITE_BLOCK_BYTES = std::size_t{1} << 20;
}

char* format_result_row(char* out, const ResultRow& row) {
  out = format_fixed6(out, row.elapsed_time_s);
  *out++ = '\t';
  out = format_fixed6(out, row.nut_position_mm);
  *out++ = '\t';
  out = format_fixed6(out, row.stage_position_mm);
  *out++ = '\t';
  out = format_fixed6(out, row.control_current_a);
  *out++ = '\t';
  out = format_fixed6(out, row.nut_velocity_mm_s);
  *out++ = '\t';
  out = format_fixed6(out, row.stage_velocity_mm_s);
  *out++ = '\r';
  *out++ = '\n';
  return out;
}

ResultTableWriter::ResultTableWriter(std::FILE* stream, std::string target_name)
    : stream_(stream),
      target_name_(std::move(target_name)),
      buffer_(WRITE_BLOCK_BYTES + RESULT_ROW_MAX_CHARS) {}

bool ResultTableWriter::flush_buffer() {
  if (!error_.empty()) return false;
  errno = 0;
  const std::size_t written = std::fwrite(buffer_.data(), 1, used_, stream_);
  if (written != used_) {
    error_ = "cannot write " + target_name_ + ": " + describe_errno(errno != 0 ? errno : EIO);
    return false;
  }
  used_ = 0;
  return true;
}

bool ResultTableWriter::append(std::string_view bytes) {
  if (!error_.empty()) return false;
  std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return used_ < WRITE_BLOCK_BYTES || flush_buffer();
}

bool ResultTableWriter::write_header() {
  return append(RESULT_HEADER) && append(RESULT_LINE_END);
}

bool ResultTableWriter::write_row(const ResultRow& row) {
  if (!error_.empty()) return false;
  used_ = static_cast<std::size_t>(format_result_row(buffer_.data() + used_, row) - buffer_.data());
  return used_ < WRITE_BLOCK_BYTES || flush_buffer();
}

bool ResultTableWriter::finish() {
  if (!flush_buffer()) return false;
  errno = 0;
  if (std::fflush(stream_) != 0) {
    error_ = "cannot write " + target_name_ + ": " + describe_errno(errno != 0 ? errno : EIO);
    return false;
  }
  return true;
}

}  // namespace stagesim
