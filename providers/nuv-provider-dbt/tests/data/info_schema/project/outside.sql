outside the target directory
