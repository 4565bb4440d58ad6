// Placeholder so the library builds until its first source lands; delete it then.
