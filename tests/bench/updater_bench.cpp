// Placeholder until the download and verification benchmark lands.
int main() { return 0; }
