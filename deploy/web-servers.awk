# SPDX-License-Identifier: MIT
# The one reader of the table of web servers (tests/expected/web-servers; its header says what
# each field means): every layer reads the table through it, the C++ matrix (its build writes
# what it prints), the shell (tools/lib/web-servers.sh, deploy/serve) and the lint of the
# documents' lists. It refuses the whole table at its first line that is not well formed or
# cannot be true, with FILE:LINE: and why, and exits 1; otherwise it prints each field of each
# block, in the table's order, as one line of tab-separated items:
#   NAME  FIELD  LINE  ITEM...
# the items the field's words (a "double-quoted" word keeps its blanks, without its quotes), or
# for a text field the text, for own-answer its status and the request's name. No item holds a
# tab. POSIX awk: a device's BusyBox awk runs it too.
#   awk -f web-servers.awk TABLE
BEGIN {
    # Each field's kind: text (the rest of the line), words (quotes keep blanks), plain (words
    # without quotes: the shell's fields), word and plain-word (one of them), yes (yes or no),
    # number (an HTTP status of three digits), and the fields of their own.
    split("title status-document status-failure system-note", names, " ")
    for (i in names) kind[names[i]] = "text"
    split("replace process setting-words bus-words", names, " ")
    for (i in names) kind[names[i]] = "words"
    split("packages programs system-enable system-serve system-log device-packages", names, " ")
    for (i in names) kind[names[i]] = "plain"
    split("configuration notice process-folder process-ready", names, " ")
    for (i in names) kind[names[i]] = "word"
    split("system-environment system-private system-cache", names, " ")
    for (i in names) kind[names[i]] = "plain-word"
    split("empty-user-is-web-user writes-to-the-log error-output-in-body lists-folders", names, " ")
    for (i in names) kind[names[i]] = "yes"
    kind["unknown-method"] = "number"
    kind["trace"] = "number"
    kind["at-once"] = "count"
    kind["own-zombies"] = "plain"
    kind["process-user"] = "process-user"
    kind["settings"] = "settings"
    kind["framings"] = "framings"
    kind["own-answer"] = "own-answer"
    kind["system-own-answer"] = "own-answer"
    # A field a block gives once; the others add to a list, line by line.
    split("title status-document status-failure system-note configuration settings " \
        "setting-words bus-words framings at-once empty-user-is-web-user " \
        "writes-to-the-log error-output-in-body lists-folders unknown-method trace " \
        "system-environment system-serve", names, " ")
    for (i in names) once[names[i]] = 1
    # Of a process: once each, after its process line.
    split("process-user process-folder process-ready", names, " ")
    for (i in names) of_process[names[i]] = 1
    # The placeholders each field may hold: the C++ matrix fills in its own fields'
    # (tests/support/web_server.h), deploy/serve the shell's.
    matrix = " deploy address port docroot run config log "
    split("replace process process-folder process-ready", names, " ")
    for (i in names) placeholders[names[i]] = matrix
    placeholders["setting-words"] = " name value "
    placeholders["bus-words"] = " bus "
    placeholders["system-enable"] = " deploy run "
    placeholders["system-serve"] = " deploy run port address "
    split("packages programs system-log device-packages system-environment system-private " \
        "system-cache configuration notice", names, " ")
    for (i in names) placeholders[names[i]] = ""
    # A block must say these: without them the matrix cannot start it.
    split("title packages programs configuration process", required, " ")
    failed = 0
    name = ""
}

function refuse(why) {
    # Through cat: a device's /dev may have no /dev/stderr.
    printf "%s:%d: %s\n", FILENAME, FNR, why | "cat 1>&2"
    close("cat 1>&2")
    failed = 1
    exit 1
}

# The words of text, split at blanks, a "double-quoted" word keeping its blanks, into word[1..n];
# with quotes false, a quote is refused. Returns n.
function words_of(text, quotes,    n, at, end) {
    n = 0
    while (text != "") {
        if (sub(/^[ \t]+/, "", text) && text == "")
            break
        if (substr(text, 1, 1) == "\"") {
            if (!quotes)
                refuse("plain words expected, no quotes: " $0)
            end = index(substr(text, 2), "\"")
            if (end == 0)
                refuse("unterminated quote: " $0)
            word[++n] = substr(text, 2, end - 1)
            text = substr(text, end + 2)
            if (text != "" && text !~ /^[ \t]/)
                refuse("a blank expected after a closing quote: " $0)
            if (index(word[n], "\t"))
                refuse("a tab in a quoted word: " $0)
        } else {
            at = match(text, /[ \t]/)
            end = at ? at - 1 : length(text)
            word[++n] = substr(text, 1, end)
            text = substr(text, end + 1)
            if (index(word[n], "\"")) {
                if (!quotes)
                    refuse("plain words expected, no quotes: " $0)
                refuse("a quote inside a word: " $0)
            }
        }
    }
    return n
}

# Each {PLACEHOLDER} of the n words must be one of those the field allows.
function check_placeholders(field, n,    i, rest, held) {
    for (i = 1; i <= n; i++) {
        rest = word[i]
        while (match(rest, /\{[^{}]*\}/)) {
            held = substr(rest, RSTART + 1, RLENGTH - 2)
            if (index(placeholders[field], " " held " ") == 0)
                refuse("no placeholder {" held "} in " field)
            rest = substr(rest, RSTART + RLENGTH)
        }
    }
}

function one(n, what) {
    if (n != 1)
        refuse("one " what " expected: " $0)
}

function status_number(text, zero) {
    if (text !~ /^[1-5][0-9][0-9]$/ && !(zero && text == "0"))
        refuse("an HTTP status expected, not '" text "': " $0)
}

function emit(n,    line, i) {
    line = name "\t" field "\t" FNR
    for (i = 1; i <= n; i++)
        line = line "\t" word[i]
    print line
}

/^#/ || /^$/ { next }

/^\[/ {
    if ($0 !~ /^\[[a-z0-9_-]+\]$/)
        refuse("a block begins with [NAME], NAME of a-z, 0-9, _ and -: " $0)
    name = substr($0, 2, length($0) - 2)
    if (name in block_line)
        refuse("[" name "] again (first at line " block_line[name] ")")
    block_line[name] = FNR
    blocks[++block_count] = name
    processes = 0
    next
}

{
    if (name == "")
        refuse("a field before the first [NAME]")
    if ($0 ~ /[ \t]$/)
        refuse("blanks at the end of the line")
    if ($0 !~ /^[a-z-]+[ \t]+[^ \t]/)
        refuse("FIELD VALUE expected: " $0)
    field = $1
    value = $0
    sub(/^[a-z-]+[ \t]+/, "", value)
    if (!(field in kind))
        refuse("no field " field)
    if ((field in once) && ((name, field) in given))
        refuse(field " given again (first at line " given[name, field] ")")
    given[name, field] = FNR
    if (field == "process") {
        processes++
    } else if (field in of_process) {
        if (processes == 0)
            refuse(field " before any process")
        if ((name, field, processes) in given)
            refuse(field " given again for one process")
        given[name, field, processes] = FNR
    }

    k = kind[field]
    if (k == "text") {
        if (index(value, "\t"))
            refuse("a tab in a text: " $0)
        word[1] = value
        n = 1
        if (field == "status-failure" && value !~ /^HTTP\/1\.[01] 5[0-9][0-9] [^ ]/)
            refuse("status-failure is a status line of a 5xx: HTTP/1.x 5xx REASON, not " value)
        if (field == "status-document" && value !~ /^HTTP\/1\.[01] 200 [^ ]/)
            refuse("status-document is a status line of a 200: HTTP/1.x 200 REASON, not " value)
    } else if (k == "own-answer") {
        if (value !~ /^[0-9]+[ \t]+[^ \t]/)
            refuse("own-answer STATUS NAME expected: " $0)
        word[1] = value
        sub(/[ \t].*/, "", word[1])
        status_number(word[1], 1)
        word[2] = value
        sub(/^[0-9]+[ \t]+/, "", word[2])
        if (index(word[2], "\t"))
            refuse("a tab in a text: " $0)
        n = 2
    } else {
        n = words_of(value, k != "plain" && k != "plain-word")
        if (n == 0)
            refuse("FIELD VALUE expected: " $0)
        if (k == "word" || k == "plain-word" || k == "yes" || k == "number" || k == "count" ||
            k == "settings" || k == "process-user")
            one(n, "word")
        if (k == "yes" && word[1] != "yes" && word[1] != "no")
            refuse("yes or no expected: " $0)
        if (k == "number")
            status_number(word[1], 0)
        if (k == "count" && word[1] !~ /^[1-9][0-9]*$/)
            refuse("a number of requests expected, not '" word[1] "': " $0)
        if (k == "settings" && word[1] != "environment" && word[1] != "words" && word[1] != "none")
            refuse("settings environment, words or none expected: " $0)
        if (k == "settings")
            settings[name] = word[1]
        if (k == "process-user" && word[1] != "web")
            refuse("process-user web expected: " $0)
        if (k == "framings")
            for (i = 1; i <= n; i++)
                if (word[i] != "content-length" && word[i] != "chunked" && word[i] != "until-close")
                    refuse("no framing " word[i])
        if (field == "replace" && n != 2)
            refuse("replace FROM TO expected: " $0)
        if (field == "system-log" && n != 3)
            refuse("system-log FOLDER OWNER MODE expected: " $0)
        check_placeholders(field, n)
    }
    emit(n)
}

END {
    if (failed)
        exit 1
    for (b = 1; b <= block_count; b++) {
        name = blocks[b]
        for (i = 1; i in required; i++)
            if (!((name, required[i]) in given)) {
                FNR = block_line[name]
                refuse("[" name "] has no " required[i])
            }
        if (settings[name] == "words" && !((name, "setting-words") in given)) {
            FNR = given[name, "settings"]
            refuse("settings words without setting-words")
        }
    }
    if (block_count == 0)
        refuse("no server")
}
