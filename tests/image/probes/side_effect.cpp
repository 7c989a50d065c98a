// Lives apart from its caller, whose global needs run-time initialisation.
int sideEffect() {
    return 1;
}
