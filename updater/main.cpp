int main()
{
    // Nothing to offer: leave before any window.
    return 0;
}
