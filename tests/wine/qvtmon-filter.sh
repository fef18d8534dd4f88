#!/usr/bin/env bash
# qvtmon's times and durations, which differ from run to run, as fixed words.
exec perl -0777 -pe '
    s/"time":"[^"]*"/"time":"TIME"/g;
    s/"duration":[-0-9.e+]+/"duration":DURATION/g;
    s/\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,(true|false),[-0-9.e+]+/TIME,$1,DURATION/g;
    s/((^|\n)qvt550_(card_read|scrape)_duration_seconds(\{[^}]*\})?) [-0-9.e+]+/$1 DURATION/g;'
