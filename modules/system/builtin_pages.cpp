// The help and legal pages every installation starts with. The seed adds a missing one; administrators
// edit them afterwards, and the seed never overwrites an edit.
#include "modules/system/system.h"

namespace vuo {

// Four Markdown texts are kept as string constants and handed out by builtin_pages() as one table
// of slug, title and body. The compiler joins the adjacent literals of a body into one string, so
// a line break on the page comes from a written \n and not from the layout of the source. The
// table is built on the first call and later calls return the same object. show_page in
// commands.cpp reads the stored pages rather than this table, so editing a body here does not by
// itself change what a reader sees.
static const char* const kHelpPageBody =
    "# Getting started\n"
    "\n"
    "Welcome to Vuo Zurur. Here is the shortest path from a file to a map.\n"
    "\n"
    "## 1. Add data\n"
    "\n"
    "Create a source under **Sources** to hold your features. Upload a CSV file of points under **Files**, then "
    "run \"Load a file into a source\" (the command `ingest.file`) to turn its rows into map features.\n"
    "\n"
    "## 2. See it on a map\n"
    "\n"
    "Open **Maps** to look at your points. Draw an area of interest under **Areas** to mark the places you care "
    "about.\n"
    "\n"
    "## 3. Label and build models\n"
    "\n"
    "Start a labeling project under **Labeling** and mark what you see. Then train a model and run it under "
    "**AI & models**.\n"
    "\n"
    "## 4. Share results\n"
    "\n"
    "Write a report with a chart, a table and a map under **Reports**. Publish a model on the **Marketplace** "
    "for other organizations.\n"
    "\n"
    "## Keeping track\n"
    "\n"
    "- **Jobs** shows the work running in the background and what it finished.\n"
    "- **Notifications** tell you when something needs your attention.\n"
    "- **Credits** shows what paid work costs. Ask your administrator for more when it runs low.\n"
    "\n"
    "## Using the command line\n"
    "\n"
    "Run `vuo login`, then `vuo list sources` to see your sources. `vuo describe <name>` explains any screen or "
    "command in plain words.\n"
    "\n"
    "## Need help?\n"
    "\n"
    "Use the contact form on the sign-in page, or write to the support address your administrator has set.\n";

// Literals are joined with nothing between them, so a sentence split over two source lines needs
// its space before the closing quote: "before real " and "people use" become "before real people
// use".
static const char* const kPrivacyPageBody =
    "# Privacy policy\n"
    "\n"
    "**This is a template. The operator of this installation must replace it with their own policy before real "
    "people use the service.**\n"
    "\n"
    "## What we keep\n"
    "\n"
    "We keep your name, your email address and the data you upload.\n"
    "\n"
    "## How we use it\n"
    "\n"
    "We use it only to run the service for you and your organization.\n"
    "\n"
    "## Who can see it\n"
    "\n"
    "People of your organization see what their roles allow. Other organizations see only what is published on "
    "the marketplace.\n"
    "\n"
    "## Your choices\n"
    "\n"
    "You can ask the operator to export or delete your information.\n";

// The bare "\n" pieces make the empty lines that Markdown needs between paragraphs; without one,
// two neighbouring paragraphs would run together.
static const char* const kTermsPageBody =
    "# Terms of use\n"
    "\n"
    "**This is a template. The operator of this installation must replace it with their own terms before real "
    "people use the service.**\n"
    "\n"
    "## Using the service\n"
    "\n"
    "Use the service only for lawful purposes. Keep your sign-in details to yourself.\n"
    "\n"
    "## Your data\n"
    "\n"
    "You own what you upload, and you must have the right to use it.\n"
    "\n"
    "## Availability\n"
    "\n"
    "We do not promise that the service runs without interruption.\n"
    "\n"
    "## Changes\n"
    "\n"
    "The operator may change these terms. Watch this page for changes.\n";

// The first heading repeats the title given in the table below, as in the other three bodies.
// show_page returns title and body separately, so a new name has to be changed in both places.
static const char* const kAboutPageBody =
    "# About Vuo Zurur\n"
    "\n"
    "Vuo Zurur is a workspace where an organization keeps geospatial data, labels it, builds and runs models, "
    "orders imagery, and publishes reports and maps.\n"
    "\n"
    "It runs as one program. You can use it from a web page, from the command line (`vuo`), or let an AI tool "
    "work with it.\n";

// The local static is initialised once, even when several threads make the first call together,
// and the returned reference stays valid until the program exits.
const std::vector<BuiltinPage>& builtin_pages() {
    static const std::vector<BuiltinPage> pages = {
        {"help", "Getting started", kHelpPageBody},
        {"privacy-policy", "Privacy policy", kPrivacyPageBody},
        {"terms-of-use", "Terms of use", kTermsPageBody},
        {"about", "About Vuo Zurur", kAboutPageBody},
    };
    return pages;
}

}  // namespace vuo
