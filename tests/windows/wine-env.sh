# Sourced, not run. A private, headless Wine environment below one folder:
#   wine_env_start DIR   creates or reuses DIR/prefix, boots it, keeps its server up
#   wine_env_stop        stops that server
# Wine's background processes inherit the standard streams of the run that
# starts them; booting first, with the streams on /dev/null, keeps captured
# runs fast and keeps them from hanging.

wine_env_start() {
    local dir="$1"
    mkdir -p "$dir/prefix" "$dir/tmp"
    export WINEPREFIX="$dir/prefix"
    export TMPDIR="$dir/tmp"
    export WINEDEBUG=-all
    # No menu entries, no crash dialog, and no .NET or HTML engine to set up.
    export WINEDLLOVERRIDES="winemenubuilder.exe=d;winedbg.exe=d;mscoree=d;mshtml=d"
    export WINEARCH=win64
    unset DISPLAY WAYLAND_DISPLAY
    # A fixed locale gives the prefix the same code pages on every machine.
    export LANG=C.UTF-8 LC_ALL=C.UTF-8
    wineserver -p </dev/null >/dev/null 2>&1 || true
    wine wineboot -i </dev/null >/dev/null 2>&1
}

wine_env_stop() {
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
}
