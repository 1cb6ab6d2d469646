/*
 * Holds the table that ties each shown field to its place in the record and its screen texts, and
 * prints the current record from it. The listing walks the table in order, finds each field's text
 * in `v` by offset and width, and sends it through one printing function that chooses the form by
 * where standard output goes. The table has static storage and never changes, while `v` is shared
 * and writable, so a listing shows whatever was last put there.
 */
#include "screens.hpp"

#include "console.hpp"
#include "text.hpp"

// Static storage starts it as all zeros, so every field reads as empty text until a screen fills
// it.
rcrd v;

// Expands to the first two initialisers of a row, taken from the struct itself so they follow a
// change of width: FIELD(pri_gender) gives 46, 10.
#define FIELD(member) offsetof(rcrd, member), sizeof(rcrd::member)

// Row order is screen order, not record order: gender (offset 46) comes before age (offset 40).
// The numbers in the edit menu texts are typed by hand and must match the row's place, index 9
// being "10.COURT.". A missing row would still compile, leaving an empty one at the end.
const std::array<field_info, shown_field_count> shown_fields = {{
    {FIELD(pri_name), "\tENTER PRISONER NAME: ", "\nPRISONER'S NAME IS: ",
     "\nPRISONER'S NAME: ", "\n1.NAME.", "\nNAME:", "\tPRISONER NAME:"},
    {FIELD(pri_gender), "\tENTER GENDER: ", "\nPRISONER'S GENDER IS: ",
     "\nPRISONER'S GENDER: ", "\n2.GENDER.", "\nGENDER:", "\tGENDER:"},
    {FIELD(pri_age), "\tENTER AGE: ", "\nPRISONER'S AGE IS: ", "\nPRISONER'S AGE: ",
     "\n3.AGE.", "\nAGE:", "\tAGE:"},
    {FIELD(pri_weight), "\tENTER WEIGHT: ", "\nPRISONER'S WEIGHT IS: ",
     "\nPRISONER'S WEIGHT: ", "\n4.WEIGHT.", "\nWEIGHT:", "\tWEIGHT:"},
    {FIELD(pri_height), "\tENTER HEIGHT: ", "\nPRISONER'S HEIGHT IS: ",
     "\nPRISONER'S HEIGHT: ", "\n5.HEIGHT.", "\nHEIGHT:", "\tHEIGHT:"},
    {FIELD(pri_haircolor), "\tENTER HAIRCOLOR: ", "\nPRISONER'S HAIRCOLOR IS: ",
     "\nPRISONER'S HAIRCOLOR: ", "\n6.HAIRCOLOR.", "\nHAIRCOLOR:", "\tHAIRCOLOR:"},
    {FIELD(pri_eyecolor), "\tENTER EYECOLOR: ", "\nPRISONER'S EYECOLOR IS: ",
     "\nPRISONER'S EYECOLOR: ", "\n7.EYECOLOR.", "\nEYECOLOR:", "\tEYECOLOR:"},
    {FIELD(pri_crime), "\tENTER CRIME: ", "\nPRISONER'S CRIME IS: ", "\nPRISONER'S CRIME: ",
     "\n8.CRIME.", "\nCRIME:", "\tCRIME:"},
    {FIELD(pri_convictedf), "\tENTER THE PLACE WHERE THE PRISONER WAS CONVICTED: ",
     "\nTHE PLACE WHERE THE PRISONER WAS CONVICTED IS: ",
     "\nTHE PLACE WHERE THE PRISONER WAS CONVICTED: ",
     "\n9.PLACE WHERE THE PRISONER WAS CONVICTED.", "\nPLACE:",
     "\tTHE PLACE WHERE THE PRISONER WAS CONVICTED:"},
    {FIELD(place_court), "\tENTER COURT: ", "\nCOURT IS: ", "\nCOURT: ", "\n10.COURT.",
     "\nCOURT:", "\tCOURT:"},
    {FIELD(pri_lawyer), "\tENTER LAWYER: ", "\nPRISONER'S LAWYER IS: ",
     "\nPRISONER'S LAWYER: ", "\n11.LAWYER.", "\nLAWYER:", "\tLAWYER:"},
    {FIELD(pri_punishment), "\tENTER CONVICTION: ", "\nPRISONER'S CONVICTION IS: ",
     "\nPRISONER'S CONVICTION: ", "\n12.CONVICTION.", "\nCONVICTION:", "\tCONVICTION:"},
    {FIELD(pri_punishments), "\tENTER THE DATE PUNISHMENT STARTED AT: ",
     "\nTHE DATE PUNISHMENT STARTED AT IS: ", "\nTHE DATE PUNISHMENT STARTED AT: ",
     "\n13.STARTING DATE OF PUNISHMENT.", "\nSTARTING DATE OF PUNISHMENT:",
     "\tTHE DATE PUNISHMENT STARTED AT:"},
    {FIELD(pri_punishmented), "\tENTER THE DATE PUNISHMENT ENDS AT: ",
     "\nTHE DATE PUNISHMENT ENDS AT IS: ", "\nTHE DATE PUNISHMENT ENDS AT: ",
     "\n14.ENDING DATE OF PUNISHMENT.", "\nENDING DATE OF PUNISHMENT:",
     "\tTHE DATE PUNISHMENT ENDS AT:"},
    {FIELD(pri_emergencys), "\tENTER NAME OF EMERGENCY CONTACT: ",
     "\nPRISONER'S EMERGENCY CONTACT IS: ", "\nPRISONER'S EMERGENCY CONTACT: ",
     "\n15.EMERGENCY CONTACT.", "\nEMERGENCY CONTACT:", "\tNAME OF EMERGENCY CONTACT:"},
    {FIELD(pri_emergencies), "\tENTER RELATION OF EMERGENCY CONTACT WITH PRISONER: ",
     "\nRELATION OF EMERGENCY CONTACT WITH PRISONER IS: ",
     "\nRELATION OF EMERGENCY CONTACT WITH PRISONER: ", "\n16.RELATION OF EMERGENCY CONTACT.",
     "\nRELATION OF EMERGENCY CONTACT:", "\tRELATION OF EMERGENCY CONTACT WITH PRISONER:"},
    {FIELD(pri_emergence), "\tENTER PHONE NUMBER OF EMERGENCY CONTACT: ",
     "\nEMERGENCY CONTACT'S PHONE NUMBER IS: ", "\nEMERGENCY CONTACT'S PHONE NUMBER: ",
     "\n17.EMERGENCY CONTACT'S PHONE NUMBER.", "\nPHONE NUMBER OF EMERGENCY CONTACT:",
     "\tPHONE NUMBER OF EMERGENCY CONTACT:"},
}};

#undef FIELD

char* field_data(rcrd& r, const field_info& f) {
    // The offset counts bytes, hence the cast to char*. The pointer carries no length, so a caller
    // writing through it must stay within f.width.
    return reinterpret_cast<char*>(&r) + f.offset;
}

std::string_view field_text(const rcrd& r, const field_info& f) {
    return field_text(r, f.offset, f.width);
}

void print_field(std::string_view stored) {
    if (output_is_terminal()) {
        print(shown_safely(stored));
    } else {
        print(stored);
    }
}

// Labels begin with a newline and nothing follows the last value, so the cursor stays on the last
// line.
void print_record() {
    for (const field_info& f : shown_fields) {
        print(f.listing_label);
        print_field(field_text(v, f));
    }
}
