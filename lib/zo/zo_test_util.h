// Helpers of the libzo tests: a handle writing into a string, and a script runner.
#pragma once

#include "zo_private.h"

#include <string>

// A handle of the style and flags that appends its output to *out. LIBZO_OPTIONS is not read.
zo_handle_t *zo_test_handle(zo_style_t style, zo_flags_t flags, std::string *out);

// Runs "oc NAME; cc [NAME]; ol; cl; oi; ci; ocd; om; cm; attr N V; version V; depth N;
// ell NAME (leaf-list value transition); emit NAME (value transition); finish; flush"
// on h, and returns the result of the last command.
int zo_test_run(zo_handle_t *h, const std::string &script);
