// Does nothing: built twice, it measures what starting any process costs on this machine
// (linked statically) and what loading tandrel-server's shared libraries adds to that
// (linked against the same libraries as the server), the two parts of the start-up time
// that are not the server's own work.
int main() { return 0; }
