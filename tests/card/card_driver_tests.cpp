// Driver tests follow.
