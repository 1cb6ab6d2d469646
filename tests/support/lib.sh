# What the shell tests share; sourced, never run:
#   source "$(dirname "${BASH_SOURCE[0]}")/../support/lib.sh"

# fail WHAT: the test ends here, failed, saying why.
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The eighteen field names in the register's order, comma-separated: the
# header of an import's CSV and the columns of the exported tables.
fields=pri_id,pri_name,pri_age,pri_gender,pri_weight,pri_height,pri_haircolor,pri_eyecolor,pri_crime
fields+=,pri_convictedf,place_court,pri_lawyer,pri_punishment,pri_punishments,pri_punishmented
fields+=,pri_emergencys,pri_emergencies,pri_emergence

# waits_for WHAT COMMAND...: until COMMAND succeeds (its output thrown
# away), checked every tenth of a second. The limit, two minutes, only
# ends a hang: the test fails then, saying that WHAT did not happen.
waits_for() {
    local give_up=$((SECONDS + 120))
    until "${@:2}" >/dev/null 2>&1; do
        ((SECONDS < give_up)) || fail "$1 did not happen within two minutes"
        sleep 0.1
    done
}
