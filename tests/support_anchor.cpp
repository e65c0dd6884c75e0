// Keeps the test support library non-empty before any support source exists.
namespace tevla::testing {
int support_anchor = 0;
}
