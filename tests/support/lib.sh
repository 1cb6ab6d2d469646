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
