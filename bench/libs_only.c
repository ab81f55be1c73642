/* Does nothing; linked against varko's shared libraries, its run time is what
 * loading them costs before main. */
int main(void) { return 0; }
