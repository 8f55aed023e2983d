// Fixed parts of the firewall user web-authentication pages.
#ifndef WEBMAND_WEBAUTH_PAGES_H
#define WEBMAND_WEBAUTH_PAGES_H

// Supplies the fixed HTML and script that createDynamicPage joins into the login, failure and
// success pages. The macros hold what the pages share, and the constants below paste them together
// as adjacent string literals. Each constant breaks off where run-time text belongs, often inside
// an open tag, attribute or script statement, and the next one resumes there. The pieces therefore
// work only in the order createDynamicPage uses, with text escaped for that spot.
#define WEBAUTH_HEAD                                                                               \
  "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">\n"                            \
  "<html><head><title>Firewall User Authentication</title>\n"                                      \
  "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"                      \
  "<link rel=\"stylesheet\" type=\"text/css\" href=\"/stylesheet/webauth.css\">\n"                 \
  "<link rel=\"shortcut icon\" href=\"/images/favicon.ico\">\n"                                    \
  "<script type=\"text/javascript\" src=\"/javascript/global.js\"></script>\n"                     \
  "<script type=\"text/javascript\" src=\"/javascript/sajax.js\"></script>\n"                      \
  "</head><body>\n"                                                                                \
  "<table class=\"header\" width=\"100%\"><tr><td id=\"logo\"></td>"                               \
  "<td class=\"caption\">User Authentication</td></tr></table>\n"

// Ends inside the open message cell, so that an error text can follow before WEBAUTH_FORM_END
// closes it. The names username and password are the ones incomingWebauthData looks up.
#define WEBAUTH_FORM_FIELDS                                                                        \
  "<input type=\"hidden\" name=\"login\" value=\"login\">\n"                                       \
  "<table class=\"login\"><tr><th colspan=\"2\">Firewall User Web-Authentication "                 \
  "Login</th></tr>\n"                                                                              \
  "<tr><td>Username: </td><td><input type=\"text\" name=\"username\"></td></tr>\n"                 \
  "<tr><td>Password: </td><td><input type=\"password\" name=\"password\"></td></tr>\n"             \
  "<tr><td colspan=\"2\"><input type=\"submit\" value=\"Log In\"> "                                \
  "<input type=\"reset\" value=\"Reset\"></td></tr>\n"                                             \
  "<tr><td colspan=\"2\" class=\"message\">"

// Closes the cell, table, form and div, then opens a script and stops in the middle of an
// assignment. A complete script literal must come next, quotes included.
#define WEBAUTH_FORM_END                                                                           \
  "</td></tr></table></form></div>\n"                                                              \
  "<div id=\"page_id\" style=\"display:none\">_page</div>\n"                                       \
  "<div id=\"footer\"></div>\n"                                                                    \
  "<script type=\"text/javascript\">\n"                                                            \
  "var lsys = "

// Completes the lsys assignment; shows the logical system's logo when the
// web interface has one, else the product's.
#define WEBAUTH_LOGO_SCRIPT(company)                                                               \
  ";\n"                                                                                            \
  "if (lsys == \"\") lsys = \"root\";\n"                                                           \
  "function show_logo(answer) {\n"                                                                 \
  "  answer = answer.replace(/^'|'$/g, \"\");\n"                                                   \
  "  if (answer == 'true') {\n"                                                                    \
  "    document.getElementById(\"logo\").innerHTML =\n"                                            \
  "      '<img src=\"/webauthlogo/' + lsys + '_webauth_header.gif\">';\n"                          \
  "    document.getElementById(\"footer\").innerHTML = \"\";\n"                                    \
  "  } else {\n"                                                                                   \
  "    document.getElementById(\"logo\").innerHTML =\n"                                            \
  "      '<a href=\"http://www.quarn.example/\"><img src=\"/images/logo.png\"></a>';\n"            \
  "    document.getElementById(\"footer\").innerHTML = \"Quarn Networks\";\n" company "  }\n"      \
  "}\n"                                                                                            \
  "sajax_request_type = \"POST\";\n"                                                               \
  "sajax_target_url = \"/webauth_operation.php\";\n"                                               \
  "sajax_do_call(\"is_lsys_image_exist\", [lsys], show_logo);\n"

// Needs a script element still open before it, which WEBAUTH_FORM_END or webauth_succ_post
// provides.
#define WEBAUTH_PAGE_END "</script>\n</body></html>\n"

// Posts to "/" with empty parameters. incomingWebauthData then finds no value after "auth_id=",
// stops parsing and sends the login without any of them.
static const char *const webauth_login_pre =
    WEBAUTH_HEAD "<div align=\"center\"><form name=\"login\" id=\"login_form\" method=\"post\" "
                 "action=\"/?target=&auth_id=&ap_name=\">\n" WEBAUTH_FORM_FIELDS WEBAUTH_FORM_END;
// Starts with the ";" that ends the lsys assignment. The argument is empty because this page has
// no "companylink" element to fill.
static const char *const webauth_login_post = WEBAUTH_LOGO_SCRIPT("") WEBAUTH_PAGE_END;
// Stops inside the quoted action attribute, right after "target=". What follows must be
// URL-encoded, since a raw quote would end the attribute.
static const char *const webauth_fail_pre =
    WEBAUTH_HEAD "<div align=\"center\"><form name=\"login\" id=\"login_form\" method=\"post\" "
                 "action=\"/webauth?target=";
// Its first characters close the attribute and the form tag left open above.
static const char *const webauth_fail_post1 = "\">\n" WEBAUTH_FORM_FIELDS;
// Added in mode 1 only; the form shown before a first attempt leaves the message cell empty.
static const char *const webauth_err_str = "Invalid username or password specified.";
static const char *const webauth_fail_post2 = WEBAUTH_FORM_END;
static const char *const webauth_fail_post3 = WEBAUTH_LOGO_SCRIPT("") WEBAUTH_PAGE_END;
// Stops inside the bold cell, where the escaped banner goes.
static const char *const webauth_succ_pre =
    WEBAUTH_HEAD "<div align=\"center\"><table width=\"448\" class=\"success\">\n<tr><td><b>";
// Not a page part: webAuthenticate uses it as the banner when the gatekeeper's reply has no text.
static const char *const webauth_default_succ_str = "Web-Authentication Success";
// Ends the banner's row but leaves the table open, so the redirect row can be added before
// webauth_succ_post closes it.
static const char *const webauth_succ_banner_postfix = "</b></td></tr>\n";
// The field shows 5 until the first tick, so its value must agree with "seconds" in the countdown
// script, and its id with the one used there.
static const char *const webauth_redirect_body =
    "<tr><td>Redirecting to the original url, please wait... "
    "<input type=\"text\" id=\"time\" value=\"5\" size=\"2\" readonly "
    "style=\"border:none\"></td></tr>\n";
// The "companylink" cell starts empty and is filled by the script in webauth_succ_post1. Like the
// form pages, this part ends waiting for the lsys literal.
static const char *const webauth_succ_post =
    "<tr><td><a href=\"javascript:window.close()\">Close window</a></td>"
    "<td align=\"right\" id=\"companylink\"></td></tr>\n</table></div>\n"
    "<div id=\"page_id\" style=\"display:none\">_page</div>\n"
    "<div id=\"footer\"></div>\n"
    "<script type=\"text/javascript\">\n"
    "var lsys = ";
// The argument lands in the else branch of show_logo, so the link appears only when the logical
// system has no logo of its own.
static const char *const webauth_succ_post1 =
    WEBAUTH_LOGO_SCRIPT("    document.getElementById(\"companylink\").innerHTML =\n"
                        "      '<a href=\"http://www.quarn.example/\">www.quarn.example</a>';\n");
// Stops before the target, which must follow as a script literal with its ";". seconds goes 4, 3,
// 2, 1, 0 on successive ticks, so the fifth one stops the timer and leaves the page.
static const char *const webauth_redirect_function_part1 =
    "var seconds = 5;\n"
    "var timer;\n"
    "function countdown() {\n"
    "  seconds--;\n"
    "  document.getElementById(\"time\").value = seconds;\n"
    "  if (seconds <= 0) {\n"
    "    clearInterval(timer);\n"
    "    document.location = ";
// Closes the if and the function, then starts a tick every 1000 ms, which makes the wait about
// five seconds.
static const char *const webauth_redirect_function_part2 =
    "\n"
    "  }\n"
    "}\n"
    "clearInterval(timer);\n"
    "timer = setInterval(countdown, 1000);\n";
// Follows with or without the redirect part, since the script opened in webauth_succ_post is still
// open either way.
static const char *const webauth_succ_postfix = WEBAUTH_PAGE_END;

#endif
