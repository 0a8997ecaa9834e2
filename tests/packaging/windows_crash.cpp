// Crashes at once. Under Wine a crashing test program must end with its
// report rather than wait behind the crash dialog for a click (the test
// prefix turns the dialog off), so that ctest sees the failure.
int main()
{
    __builtin_trap();
}
