// The process-wide text log that every layer writes through its table (LOG_FUNCLIST). Several
// processes may write one log file; a global named mutex derived from the file's path keeps
// their lines and dumps whole.
//
// A line is "0x<thread id> <local date and time with milliseconds> ", then "[<module>] " for a
// dump with a tag, "FILE: <file> ", "FUNC: <function> ", "LINE: <line> " where given, the tag and
// a space where given, then the message and CR LF unless the message ends with LF. The file is
// written in text mode, so each LF reaches it as CR LF and a CR LF line end as CR CR LF.
#pragma once

#include <cstdint>

#include "base/log_table.hpp"

// The logging table; 87 for a null output. A log that is open is closed first.
std::uint32_t LOG_GetFuncList(const LOG_FUNCLIST** table);

// Opens the log file for appending, creating its folder (one level) when it is missing. Returns 0,
// also when a log is open already (which is kept as it is); 87 for a null path or one longer
// than 252 characters, which could not name the log's mutex; 8 without memory; 0xFFFFFFFF when
// the folder cannot be created; the system's error when the file or the mutex cannot be opened.
std::uint32_t LOG_Open(std::int32_t level, const char* path, const char* module);
void LOG_Close();

// Writes one line when the log is open and level is at or below its level. A message longer than
// 4095 characters is not written.
void LOG_Print(std::int32_t level, const char* file, const char* function, std::uint32_t line, const char* format, ...)
    SKF_PRINTF_FORMAT(5, 6);

// Writes the header with the tag, then the bytes as "%02X " with a line end after every 32nd,
// then a line end.
void LOG_Dump(std::int32_t level, const char* file, const char* function, std::uint32_t line, const char* tag,
              const std::uint8_t* bytes, std::int32_t length);

// The bytes of a dump without a header.
void LOG_DumpRaw(std::int32_t level, const std::uint8_t* bytes, std::int32_t length);

// The wide twins: strings are converted to the system's ANSI code page, and one that converts to
// nothing counts as absent.
std::uint32_t LOG_OpenW(std::int32_t level, const wchar_t* path, const wchar_t* module);
void LOG_PrintW(std::int32_t level, const wchar_t* file, const wchar_t* function, std::uint32_t line,
                const wchar_t* format, ...);
void LOG_DumpW(std::int32_t level, const wchar_t* file, const wchar_t* function, std::uint32_t line, const wchar_t* tag,
               const std::uint8_t* bytes, std::int32_t length);
