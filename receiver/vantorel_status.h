#pragma once
// Status lines of the embedded receiver ("VANTOREL|..."), which share
// standard output with the log lines of every thread.

// Embedded mode: the environment variable "VANTOREL_EMBEDDED" exists (any value).
bool vantorel_embedded();

// Prints one status line, formatted whole (the format ends with its line
// feed) and written in one write, so that lines of other threads never tear it.
void vantorel_status_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
