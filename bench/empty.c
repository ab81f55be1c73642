/* Does nothing; linked against a shared library, its run time is what loading
 * that library costs before main. */
int main(void) { return 0; }
