// What a run's buttons may do, and the question asked before one that
// cannot be taken back.
import { confirmAction } from './dialog.js';

// A run resumes only when something is left to print and it is not
// printing already: paused, not started yet, or rows waiting again (a
// reprint). A complete or cancelled run has nothing to resume.
export function canResume(run) {
  if (run.state === 'running') return false;
  if (run.state === 'paused' || run.state === 'ready') return true;
  return (run.counts && run.counts.waiting > 0) || false;
}

export function cancelQuestion(run) {
  const waiting = (run.counts && run.counts.waiting) || 0;
  return {
    title: `Cancel run ${run.id}: ${run.name}?`,
    text: [waiting
      ? `${waiting === 1 ? 'The card' : `The ${waiting} cards`} not printed yet will not be printed (each can be printed later with its row's Reprint).`
      : 'Nothing more of this run will be printed.'],
    action: 'Cancel the run',
    danger: true,
  };
}

// An onclick that asks `question` first and runs `action` only on yes.
export function askFirst(question, action) {
  return async () => {
    if (await confirmAction(question)) await action();
  };
}
