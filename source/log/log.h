// The patch's log: "kestova-patch.log" in the all users' application data
// folder's "Kestova Patch" (the folder that also holds the copy of the
// patch that runs after a restart). Every run appends to it: when it began
// and in which mode, the registrations it found, each change before it is
// made and its result, each program it started and how it ended, each box
// it showed and the answer, and when it ended. Each line is on disc before
// the call returns, so a line that announces a change is there even when
// the process is ended during that change. At 256 KiB the file becomes
// "kestova-patch.log.1" (over the older one) and a new file begins.
//
// A log that cannot be written changes nothing: the run goes on as it
// would without it. Only the titles' names, product codes, paths and the
// patch's own words go in.
//
// Built on the platform seam only; every other module may log.
#pragma once

#include <cstddef>

// log.cpp: the all users' application data folder's "Kestova Patch". False
// when the system does not say where that is, the path does not fit, or
// the folder has not been secured (so nothing is ever written into a
// folder that someone else could change).
bool patch_data_folder(char* folder, std::size_t size);
// log.cpp: what secure_patch_data_folder found (tests set it directly),
// and the folder's place whether or not it is secured.
void set_patch_data_folder_secured(bool secured);
bool data_folder_place(char* folder, std::size_t size);

// data_folder.cpp: makes the data folder the patch's own before anything
// is written there. A folder that stands there is used only when it is a
// real folder owned by Administrators or SYSTEM that no one else may write
// to; anything else (a standard user's folder, one open to other users'
// writes, a junction, a link, a file) is set aside as "Kestova Patch (set
// aside N)" beside it and a new folder made with the patch's own rights.
enum class data_folder_result { secured, no_place, unsafe };
// folder receives the folder's path whatever the result (empty when the
// system does not say where it is), for the message that names it.
data_folder_result secure_patch_data_folder(char* folder, std::size_t size);

// One line: the local time, then the text formatted printf-style (cut at
// 512 bytes, line breaks in it shown as " | ").
void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Forgets the log's place (tests run many processes in one).
void reset_log();
