#!/usr/bin/env bash
# The include rules of src/, checked; `make test` runs it (the test
# layout.include_rules), and it fails naming every include that breaks one.
#
#   scripts/check-layers.sh [SRC]     SRC: the source tree (default: src/)
#
# The shared modules (the core) include only the modules their row below
# names, and none of the admin tool's. The admin tool's files are of two
# kinds: the command layer at the top of src/admin (main.cpp, a file per
# command, command.hpp and what several commands' options share) and the
# machinery in its folders. The folders stack in the order below, lowest
# first:
#   - a folder's file includes only its own folder and the folders below
#     it, each by the folder's name ("sites/site_table.hpp");
#   - no machinery includes a file of the command layer;
#   - machinery includes no module of the menu program's and no program's
#     main;
#   - no module includes itself through others (no circle), the folders
#     being one way already.
# A header and its .cpp are one module. A new core module, or a new
# folder of the admin tool, gets its row here.
set -euo pipefail

src=${1:-$(cd "$(dirname "$0")/../src" && pwd)}

# Each core module and the core modules it may include.
declare -A core_may=(
    [record]=""
    [text]=""
    [console]=""
    [side_by_side]=""
    [register_directory]="text"
    [storage]="record side_by_side"
    [field_input]="console text"
    [author_mark]="storage register_directory"
    [login]="storage console field_input side_by_side"
    [menu/screens]="record console text"
    [menu/operations]="menu/screens console field_input login record storage"
    [menu/main]="menu/operations author_mark console login register_directory storage"
    [passwd]="console field_input login text"
)
# Modules no other may include: the menu program's (but by each other)
# and the programs' mains.
menu_and_mains="menu/screens menu/operations menu/main passwd admin/main admin/program"

# The admin tool's folders, lowest first.
admin_layers=(base time ids compare exchange search history checking sites reports)

problems=0
problem() {
    echo "$1" >&2
    problems=$((problems + 1))
}

layer_of() {  # FOLDER -> its place in the stack, or nothing
    local i
    for i in "${!admin_layers[@]}"; do
        [[ ${admin_layers[$i]} == "$1" ]] && { echo "$i"; return; }
    done
}

module_of() {  # PATH under src, with its extension -> the module
    local m=${1%.*}
    echo "$m"
}

# Where the compiler finds a quoted include of FILE (a path under src):
# beside the file, then in the include directories of its target.
resolve() {
    local file=$1 name=$2 dir
    dir=$(dirname "$file")
    local -a places=("$dir")
    [[ $file == admin/* ]] && places+=(admin)
    places+=(. menu)
    local p
    for p in "${places[@]}"; do
        if [[ -f $src/$p/$name ]]; then
            local found=$p/$name
            echo "${found#./}"
            return
        fi
    done
}

for folder in "$src"/admin/*/; do
    folder=$(basename "$folder")
    [[ -n $(layer_of "$folder") ]] || problem "src/admin/$folder: a folder with no place in the stack (scripts/check-layers.sh)"
done

edges=$(mktemp)
trap 'rm -f "$edges"' EXIT

while IFS= read -r -d '' path; do
    file=${path#"$src"/}
    module=$(module_of "$file")
    while IFS= read -r name; do
        target=$(resolve "$file" "$name")
        if [[ -z $target ]]; then
            problem "src/$file: includes \"$name\", which is no file of ours"
            continue
        fi
        [[ $target == *.cpp ]] && problem "src/$file: includes \"$name\", a source file"
        to=$(module_of "$target")
        [[ $to == "$module" ]] && continue
        echo "$module $to" >>"$edges"

        if [[ $file != admin/* ]]; then
            # The core.
            if [[ $to == admin/* ]]; then
                problem "src/$file: includes \"$name\", the admin tool's; the shared modules include none of it"
            elif [[ -z ${core_may[$module]+set} ]]; then
                problem "src/$file: a module with no row in scripts/check-layers.sh"
            elif [[ " ${core_may[$module]} " != *" $to "* ]]; then
                problem "src/$file: includes \"$name\"; $module includes only: ${core_may[$module]:-no module of ours}"
            fi
            continue
        fi

        if [[ $to != admin/* ]]; then
            if [[ " $menu_and_mains " == *" $to "* ]]; then
                problem "src/$file: includes \"$name\", the menu program's or a program's main"
            elif [[ -z ${core_may[$to]+set} ]]; then
                problem "src/$file: includes \"$name\", a module with no row in scripts/check-layers.sh"
            fi
            continue
        fi
        [[ " $menu_and_mains " == *" $to "* ]] && problem "src/$file: includes \"$name\", a program's main"

        from_dir=${file#admin/}
        to_dir=${target#admin/}
        [[ $from_dir == */* ]] || continue  # the command layer includes what it needs
        from_folder=${from_dir%%/*}
        if [[ $to_dir != */* ]]; then
            problem "src/$file: includes \"$name\", a file of the command layer; machinery includes none"
            continue
        fi
        to_folder=${to_dir%%/*}
        if [[ $name != "$to_dir" ]]; then
            problem "src/$file: includes \"$name\"; an include names its folder (\"$to_dir\")"
        fi
        from_layer=$(layer_of "$from_folder")
        to_layer=$(layer_of "$to_folder")
        if [[ -n $from_layer && -n $to_layer && $to_layer -gt $from_layer ]]; then
            problem "src/$file: includes \"$name\"; $from_folder/ includes only the folders below it (${admin_layers[*]:0:$from_layer})"
        fi
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$path")
done < <(find "$src" \( -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z)

if ! loop=$(tsort "$edges" 2>&1 >/dev/null) || [[ -n $loop ]]; then
    problem "a circle of includes: $(echo "$loop" | sed -n 's/^tsort: //p' | grep -v 'input contains a loop' | tr '\n' ' ')"
fi

if ((problems > 0)); then
    echo "$problems include(s) break the rules of scripts/check-layers.sh" >&2
    exit 1
fi
echo "includes of src/ keep the layers: the core's rows, and ${admin_layers[*]} below the commands"
