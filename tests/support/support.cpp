// Defines a global integer that starts at zero, having static storage.
int x;
